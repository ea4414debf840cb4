// The listeners of the game event stream, in the order they were added. The
// server holds one bus; emitters check empty() before they build a record,
// so with no listener an event costs one load and a branch.
#pragma once

#include <memory>
#include <vector>

#include "events/game_event.h"

struct Server;

// Whether a "before" event was refused, dropped or cancelled.
bool event_stopped(const GameEvent& event);

class EventListener {
  public:
    virtual ~EventListener() = default;
    // Called under the server lock, from inside the rule that made the
    // event. May change the decision fields of a "before" event.
    virtual void on_event(Server& server, GameEvent& event) = 0;
};

class EventBus {
  public:
    bool empty() const { return listeners_.empty(); }
    void add(std::shared_ptr<EventListener> listener);
    void remove(const EventListener* listener);
    void clear() { listeners_.clear(); }
    // Hands the event to each listener in turn. A "before" event that a
    // listener refused, dropped or cancelled goes no further.
    void emit(Server& server, GameEvent& event);

  private:
    std::vector<std::shared_ptr<EventListener>> listeners_;
};
