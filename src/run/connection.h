// Connection events and packet dispatch. service_network only translates the
// host's events; the handle_* functions hold the rules, so tests can drive
// them with bare peers and no host.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/rate_limit.h"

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

// The game host's intercept hook: bounds pending handshakes
// (protocol/handshakes.h), then answers the query datagrams (master/query.h).
int intercept_datagram(ENetHost* host, ENetEvent* event);
// The server the hook works for.
void set_intercept_server(Server* server);

// A new connection: protocol version, ban list, player limit, then a record
// with the lowest free id in state 1.
void handle_connect(Server& server, ENetPeer* peer, uint32_t connect_data);
// A lost connection. False when the peer names no player: the caller stops
// handling events until the next pass.
bool handle_disconnect(Server& server, ENetPeer* peer);
// A received packet, handed to the handler of its first byte.
void handle_receive(Server& server, ENetPeer* peer, const uint8_t* data, size_t length);

// What one player may send in all, whatever the packets: a client sends
// some 60 orientations, a few dozen key, button and hit reports and a
// position a second at most, and a stall of the network delivers at most some
// seconds of them at once. A connection beyond this is dropped.
constexpr RateRule PACKET_FLOOD_RULE{.burst = 2000, .per_second = 1000};
// For this long after, connections from the same address start with only a
// small part of the burst, so that connecting again buys no new flood, while
// a player who shares the address (and sends as players do) is let in. An
// address that floods again within that time is refused until it has been
// quiet for as long. At most this many addresses are kept; the oldest goes
// first.
constexpr uint64_t FLOOD_HOLD_OFF_NS = 10'000'000'000ull;
constexpr uint32_t FLOOD_HOLD_OFF_BURST = 100;
constexpr size_t FLOOD_HOLD_OFF_ADDRESSES = 64;

// What one peer may have waiting before it counts as unable to keep up: some
// seconds of everything a full game relays to one player (a few hundred
// packets a second), each packet costing the server a few hundred bytes,
// plus two whole maps (a transfer still going when a world reset queues the
// next one). A client that stops acknowledging reaches it in seconds, where
// the transport's own timeout can take half a minute.
constexpr size_t BACKLOG_MAX_PACKETS = 4096;
constexpr size_t BACKLOG_MAX_BYTES = size_t(8) << 20;

// Once per pass: disconnects every player whose backlog is over the bound,
// at once, rather than let its queue grow for as long as the transport
// takes to notice that it is gone.
void drop_backlogged_players(Server& server);

// The player a peer belongs to, or null.
Player* player_of_peer(Server& server, ENetPeer* peer);
