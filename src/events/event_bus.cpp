/*
 * Keeps the listener list and runs an event through it in order of adding, ending early once the
 * event's refused, cancelled or dropped flag is set.
 */
#include "events/event_bus.h"

#include <algorithm>

bool event_stopped(const GameEvent& event) {
    return std::visit(
        [](const auto& e) {
            // Chosen at compile time by which flag the record type has; a kind with none, such as
            // TickEvent, is never stopped.
            if constexpr (requires { e.refused; })
                return e.refused;
            else if constexpr (requires { e.cancelled; })
                return e.cancelled;
            else if constexpr (requires { e.dropped; })
                return e.dropped;
            else
                return false;
        },
        event);
}

void EventBus::add(std::shared_ptr<EventListener> listener) {
    if (listener) listeners_.push_back(std::move(listener));
}

void EventBus::remove(const EventListener* listener) {
    // Removes every entry with this pointer, so a listener added twice goes entirely.
    std::erase_if(listeners_, [&](const std::shared_ptr<EventListener>& l) { return l.get() == listener; });
}

void EventBus::emit(Server& server, GameEvent& event) {
    // By index, with the listener held: one may add or remove listeners
    // while it handles the event.
    for (size_t i = 0; i < listeners_.size(); ++i) {
        std::shared_ptr<EventListener> listener = listeners_[i];
        listener->on_event(server, event);
        if (event_stopped(event)) return;
    }
}
