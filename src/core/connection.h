// Connection events and packet dispatch. service_network only translates the
// host's events; the handle_* functions hold the rules, so tests can drive
// them with bare peers and no host.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <functional>

struct Server;
struct Player;

// The peer data of a peer that has no player (refused, or its player gone).
// No player id can take it.
constexpr uintptr_t NO_PLAYER = UINTPTR_MAX;

// The most one pass's network step takes on: a busy map transfer, or a flood
// of reports, must not hold back the physics, the joins, the world updates
// and the game tick of the pass. What is left waits in the host for the next.
constexpr uint32_t NETWORK_EVENTS_PER_PASS = 1024;
constexpr uint64_t NETWORK_NS_PER_PASS = 500'000;

// Handles the game host's waiting events, without blocking, until none is
// left or the pass's share is used up. True when events may still be waiting.
bool service_network(Server& server);

// What service_network runs on: next fills in the next event and returns
// what enet_host_service would (1 for an event, 0 for none, below 0 for an
// error). Open for tests, which feed events without a host.
using EventSource = std::function<int(ENetEvent&)>;
bool service_events(Server& server, const EventSource& next);

// A new connection: protocol version, ban list, player limit, then a record
// with the lowest free id in state 1.
void handle_connect(Server& server, ENetPeer* peer, uint32_t connect_data);
// A lost connection. False when the peer names no player: the caller stops
// handling events until the next pass.
bool handle_disconnect(Server& server, ENetPeer* peer);
// A received packet, handed to the handler of its first byte.
void handle_receive(Server& server, ENetPeer* peer, const uint8_t* data, size_t length);

// The player a peer belongs to, or null.
Player* player_of_peer(Server& server, ENetPeer* peer);
