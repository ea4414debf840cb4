// The loop's once-a-second publication of the endpoint's snapshot.
#pragma once

#include <memory>

#include "http/snapshot.h"

struct Server;

// How often the loop publishes, and so how often the picture may be drawn again.
constexpr uint64_t STATUS_INTERVAL_NS = 1'000'000'000;
// The map picture is drawn again at most this often while blocks change:
// a drawing costs the worker far more than a snapshot, and a picture a few
// seconds old still shows the map as it is.
constexpr uint64_t PICTURE_INTERVAL_NS = 5'000'000'000;

// The snapshot of the server as it stands (under the lock). Also starts a
// new picture of the map when the map has changed since the last one and no
// drawing is under way, and takes the one finished.
std::shared_ptr<const Snapshot> take_snapshot(Server& server);
// Publishes a snapshot when one is due and the endpoint is on.
void status_step(Server& server);
