#include "run/connection.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "core/server.h"
#include "events/emit.h"
#include "game/combat.h"
#include "game/intel.h"
#include "game/player_reset.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "master/client.h"
#include "master/query.h"
#include "physics/grenades.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "protocol/stream.h"
#include "run/fatal.h"

namespace {

// The hook has no argument of its own to find the server by.
Server* g_intercept_server = nullptr;

void mark_no_player(ENetPeer* peer) { peer->data = reinterpret_cast<void*>(NO_PLAYER); }

std::array<uint8_t, 4> peer_octets(const ENetPeer* peer) {
    uint32_t host = ENET_NET_TO_HOST_32(peer->address.host);
    return {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
}

// Lowest id below players_max that no record of the table holds.
int lowest_free_id(Server& server) {
    uint32_t limit = server.players_max < MAX_PLAYERS ? server.players_max : MAX_PLAYERS;
    for (uint32_t id = 0; id < limit; ++id)
        if (!server.players.get(id)) return int(id);
    return -1;
}

void refuse_full(Server& server, ENetPeer* peer) {
    server.counters.refusals[size_t(Refusal::Full)]++;
    server.transport->disconnect_now(peer, REASON_SERVER_FULL);
    log_warning("Server full. Kicking player");
}

// Whether a packet of this id from this player may be handled now. The excess
// is dropped silently; the log says once per connection that it happens.
bool within_rate(Server& server, Player& player, uint8_t id) {
    if (id >= RATED_PACKET_IDS) return true;
    if (player.packet_rates[id].take(server.packet_rules[id], server.now_ns())) return true;
    server.counters.rate_limited++;
    if (!player.rate_limited) {
        player.rate_limited = 1;
        log_warning("Player %s (#%hhu) sends packets with ID %d faster than allowed. Dropping the excess",
                    player.name.c_str(), player.id, int(id));
    }
    return false;
}

// The address's record of recent floods, or null; forgets the records that are over.
HeldOff* flood_record(Server& server, uint32_t host) {
    const uint64_t now = server.now_ns();
    // A record beyond the hold time lies ahead of a clock that was set back.
    std::erase_if(server.held_off,
                  [&](const HeldOff& h) { return h.until_ns <= now || h.until_ns - now > FLOOD_HOLD_OFF_NS; });
    for (HeldOff& h : server.held_off)
        if (h.host == host) return &h;
    return nullptr;
}

void note_flood(Server& server, uint32_t host) {
    const uint64_t until = server.now_ns() + FLOOD_HOLD_OFF_NS;
    if (HeldOff* known = flood_record(server, host)) {
        known->floods++;
        known->until_ns = until;
        return;
    }
    if (server.held_off.size() >= FLOOD_HOLD_OFF_ADDRESSES) server.held_off.erase(server.held_off.begin());
    server.held_off.push_back(HeldOff{host, until, 1});
}

// A listener of the event stream turned the connection away.
void refuse_by_listener(Server& server, ENetPeer* peer, const std::array<uint8_t, 4>& ip, const std::string& reason) {
    server.counters.refusals[size_t(Refusal::Listener)]++;
    server.transport->disconnect_now(peer, REASON_KICKED);
    log_warning("Connection from %hhu.%hhu.%hhu.%hhu refused: %s", ip[0], ip[1], ip[2], ip[3], reason.c_str());
}

// Ends a connection at once and handles the leave here, as no event follows
// an immediate disconnect.
void drop_now(Server& server, Player& player) {
    ENetPeer* peer = player.peer;
    server.transport->disconnect_now(peer, REASON_KICKED);
    handle_disconnect(server, peer);
}

}  // namespace

Player* player_of_peer(Server& server, ENetPeer* peer) {
    if (!peer) return nullptr;
    uintptr_t data = reinterpret_cast<uintptr_t>(peer->data);
    if (data == NO_PLAYER || data >= MAX_PLAYERS) return nullptr;
    Player* p = server.players.get(uint32_t(data));
    // ENet reuses peer structs; a stale id must not reach someone else's record.
    if (!p || p->peer != peer) return nullptr;
    return p;
}

void handle_connect(Server& server, ENetPeer* peer, uint32_t connect_data) {
    // Until a record exists, nothing this peer sends may reach a player.
    mark_no_player(peer);
    if (connect_data != PROTOCOL_VERSION) {
        server.counters.refusals[size_t(Refusal::WrongProtocol)]++;
        server.transport->disconnect_now(peer, REASON_WRONG_PROTOCOL);
        return;
    }
    const HeldOff* flood = flood_record(server, peer->address.host);
    const bool flooded = flood != nullptr;
    if (flooded && flood->floods > 1) {
        server.counters.refusals[size_t(Refusal::Flooding)]++;
        server.transport->disconnect_now(peer, REASON_KICKED);
        return;
    }

    const std::array<uint8_t, 4> ip = peer_octets(peer);
    BanVerdict verdict = ban_check(server, ip);
    if (verdict.outcome == BanOutcome::Banned) {
        server.counters.refusals[size_t(Refusal::Banned)]++;
        server.transport->disconnect(peer, REASON_BANNED);
        log_warning("Banned user %s tried to join with IP: %hhu.%hhu.%hhu.%hhu Banned for: %s", verdict.name.c_str(),
                    ip[0], ip[1], ip[2], ip[3], verdict.reason.c_str());
        return;  // the peer stays marked, so its disconnect event is ignored
    }

    if (server.connected_count >= server.players_max) {
        refuse_full(server, peer);
        return;
    }
    int id = lowest_free_id(server);
    if (id < 0) {
        refuse_full(server, peer);
        return;
    }

    std::string refusal;
    if (!emit_connect(server, uint8_t(id), ip, refusal)) return refuse_by_listener(server, peer, ip, refusal);

    server.connected_count++;
    server.counters.connects++;
    auto record = std::make_unique<Player>();
    Player& p = *record;
    reset_player(server, p, ResetForm::New);
    p.id = uint8_t(id);
    p.peer = peer;
    peer->data = reinterpret_cast<void*>(uintptr_t(id));
    p.hp = 100;
    p.ip = ip;
    p.name = "Limbo";
    log_info("Player %s (%s, #%hhu) connected", p.name.c_str(), address_text(p).c_str(), p.id);
    p.last_periodic_ns = server.now_ns();
    p.connected_ns = p.last_periodic_ns;
    if (flooded) p.packets_in.hold_only(PACKET_FLOOD_RULE, server.now_ns(), FLOOD_HOLD_OFF_BURST);
    p.state = STATE_CONNECTED;
    server.players.insert(std::move(record));
}

bool handle_disconnect(Server& server, ENetPeer* peer) {
    if (reinterpret_cast<uintptr_t>(peer->data) == NO_PLAYER) return true;
    Player* found = player_of_peer(server, peer);
    if (!found) {
        log_failure("Server tried to disconnect non existent player!");
        return false;
    }
    Player& p = *found;

    server.counters.disconnects++;
    if (p.has_intel) drop_intel(server, p);
    client_warnings_flush(p);
    log_info("Player %s (%s, #%hhu) disconnected", p.name.c_str(), address_text(p).c_str(), p.id);
    emit_leave(server, p);

    if (server.connected_count != 0) {
        pkt::PlayerLeft left;
        left.player_id = p.id;
        OutPacket packet = build_packet(left);
        tell_sink(server, packet);
        // When many leave at once the others' peers refuse too: one line per
        // leaver names them all, in place of one line for each.
        size_t refused = 0;
        std::string names;
        server.players.for_each([&](Player& other) {
            if (&other == &p || !other.in_game_or_joining()) return;
            if (send_to(server, other, packet)) return;
            if (refused++ != 0) names += ", ";
            names += other.name;
        });
        if (refused != 0)
            log_warning("Failed to send player left event of %s (#%hhu) to %zu players: %s", p.name.c_str(), p.id,
                        refused, names.c_str());
    }

    // The reset makes every player a spectator, so the team is taken first.
    const uint32_t team = p.team;
    reset_player(server, p, ResetForm::Leave);
    if (server.connected_count != 0) server.connected_count--;
    if (team < 2 && server.match.team_player_count[team] != 0) server.match.team_player_count[team]--;

    // The record is reset by now, so the count leaves this player out.
    if (server.master.enabled == 1) master_report_count(server);

    // The connection is gone; the peer struct will serve someone else.
    mark_no_player(peer);
    p.peer = nullptr;
    release_inactive_grenades(p);
    if (p.live_grenades.empty()) {
        server.players.remove(p.id);
        return true;
    }
    // Grenades still fly: the record waits for them out of the table, in
    // state 0, and its id is free for a newcomer at once.
    server.departed.push_back(server.players.take(p.id));
    return true;
}

void handle_receive(Server& server, ENetPeer* peer, const uint8_t* data, size_t length) {
    Player* p = player_of_peer(server, peer);
    if (!p) {
        log_failure("Could not find player with ID %hhu", uint8_t(reinterpret_cast<uintptr_t>(peer->data)));
        return;
    }
    // Beyond any game client: the cost of taking such a stream in is the
    // transport's, before any handler could drop a packet, so it ends here.
    if (!p->packets_in.take(PACKET_FLOOD_RULE, server.now_ns())) {
        log_warning("Player %s (#%hhu) sends more than %d packets a second. Disconnecting", p->name.c_str(), p->id,
                    int(PACKET_FLOOD_RULE.per_second));
        note_flood(server, peer->address.host);
        server.counters.flood_drops++;
        drop_now(server, *p);
        return;
    }
    server.counters.packets_in++;
    server.counters.packet_bytes_in += length;
    uint32_t len = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
    Stream stream(data, len);
    // An empty packet counts as id 0, with the stream still at position 0.
    uint8_t id = len ? stream.read_u8() : 0;
    PacketHandler handler = server.packet_handlers[id];
    if (!handler) {
        log_warning_from(server, *p, "Unknown packet with ID %d received", int(id));
        return;
    }
    if (!within_rate(server, *p, id)) return;
    handler(server, *p, stream);
}

void set_intercept_server(Server* server) { g_intercept_server = server; }

int intercept_datagram(ENetHost* host, ENetEvent* event) {
    if (g_intercept_server && host) g_intercept_server->handshakes.on_datagram(*host, g_intercept_server->now_ns());
    return query_intercept(host, event);
}

void drop_backlogged_players(Server& server) {
    if (!server.transport) return;
    size_t max_packets = BACKLOG_MAX_PACKETS, max_bytes = BACKLOG_MAX_BYTES;
    if (const auto& map = server.map_cache.last) {
        max_packets += 2 * map->chunks.size();
        max_bytes += 2 * size_t(map->total);
    }
    server.players.for_each([&](Player& p) {
        if (!p.peer) return;
        const Backlog waiting = server.transport->backlog(p.peer);
        if (waiting.packets <= max_packets && waiting.bytes <= max_bytes) return;
        log_warning("Player %s (#%hhu) cannot keep up: %zu packets (%zu bytes) wait to be sent. Disconnecting",
                    p.name.c_str(), p.id, waiting.packets, waiting.bytes);
        drop_now(server, p);
    });
}

bool service_events(Server& server, const EventSource& next) {
    const uint64_t started = server.now_ns();
    ENetEvent event;
    for (uint32_t handled = 0;; ++handled) {
        // The clock may be set back meanwhile; that ends the step too.
        const uint64_t now = server.now_ns();
        if (handled >= NETWORK_EVENTS_PER_PASS || now - started >= NETWORK_NS_PER_PASS) return true;
        if (next(event) <= 0) return false;
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                handle_connect(server, event.peer, event.data);
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                if (!handle_disconnect(server, event.peer)) return true;
                break;
            case ENET_EVENT_TYPE_RECEIVE: {
                EnetPacketPtr packet(event.packet);
                handle_receive(server, event.peer, packet->data, packet->dataLength);
                break;
            }
            case ENET_EVENT_TYPE_NONE:
                log_status("Event of type none received. Ignoring");
                break;
        }
    }
}

bool service_network(Server& server) {
    ENetHost* host = server.transport ? server.transport->host() : nullptr;
    if (!host) return false;
    // Handshakes that never finish give their slots back.
    server.handshakes.step(*host, server.now_ns());
    // One exchange with the socket per pass (what waits is received, the
    // acknowledgements go), then only the events it brought: what their
    // handlers send leaves at the end of the pass, with the world updates,
    // instead of a datagram each between two events.
    bool exchanged = false;
    Transport& transport = *server.transport;
    return service_events(server, [host, &transport, &exchanged](ENetEvent& event) {
        if (std::exchange(exchanged, true)) return enet_host_check_events(host, &event);
        return transport.service(event);
    });
}
