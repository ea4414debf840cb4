// Rate limits on what one client makes the server relay, and the bound on
// what may wait for one peer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/rate_limit.h"
#include "fixture.h"
#include "game/weapon_table.h"
#include "protocol/packets.h"
#include "run/connection.h"
#include "run/dispatch.h"
#include "scratch_dir.h"
#include "world/building.h"
#include "world/map.h"

namespace {

constexpr uint64_t MS = 1'000'000ull;
constexpr uint64_t S = 1'000'000'000ull;

TEST(RateLimit, BurstThenSteadyRate) {
    const RateRule rule{.burst = 4, .per_second = 2};
    RateLimit bucket;
    uint64_t now = 1'000 * S;
    int passed = 0;
    for (int i = 0; i < 10; ++i) passed += bucket.take(rule, now);
    EXPECT_EQ(passed, 4);  // a full bucket, all at once

    // Then one every half second, and no more.
    now += 499 * MS;
    EXPECT_FALSE(bucket.take(rule, now));
    now += 1 * MS;
    EXPECT_TRUE(bucket.take(rule, now));
    EXPECT_FALSE(bucket.take(rule, now));

    // Ten quiet seconds fill it again, but never beyond the burst.
    now += 10 * S;
    passed = 0;
    for (int i = 0; i < 10; ++i) passed += bucket.take(rule, now);
    EXPECT_EQ(passed, 4);
}

TEST(RateLimit, ClockSetBackDoesNotLockThePlayerOut) {
    const RateRule rule{.burst = 2, .per_second = 1};
    RateLimit bucket;
    uint64_t now = 1'000'000 * S;
    EXPECT_TRUE(bucket.take(rule, now));
    EXPECT_TRUE(bucket.take(rule, now));
    EXPECT_FALSE(bucket.take(rule, now));
    // An hour back: a fresh bucket, not an hour of refusals.
    now -= 3600 * S;
    EXPECT_TRUE(bucket.take(rule, now));
}

TEST(RateLimit, UnlimitedRuleAlwaysPasses) {
    RateLimit bucket;
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(bucket.take(RateRule{}, 5));
}

// A flooder (id 0, team 0) above flat ground, facing a player of the other
// team (id 1) five blocks ahead, and a staff member of its own team (id 2), ten seconds after
// the start. Packets go through handle_receive as they do from the network.
void make_arena(TestServer& t) {
    build_packet_handlers(t.server);
    t.make_flat_map(32, 32, 32, 8);
    t.add_player({.id = 0, .team = 0, .name = "Flooder", .position = {10.5f, 10.5f, 5.5f}});
    t.add_player({.id = 1, .team = 1, .name = "Target", .position = {15.5f, 10.5f, 5.5f}});
    t.add_player({.id = 2, .team = 0, .name = "Staff", .position = {10.5f, 12.5f, 5.5f}});
    t.player(2).permissions = 1u << ROLE_ADMIN;
    t.clock->advance_ns(10 * S);
}

void receive(TestServer& t, uint8_t from, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy = bytes;
    handle_receive(t.server, t.peer(from), copy.data(), copy.size());
}

class Flood : public ::testing::Test {
  protected:
    void SetUp() override { make_arena(t); }
    TestServer t;
};

// One relayed packet: how to make the i-th one, how to put the flooder where
// it takes effect, and how its effect shows on someone else.
struct Relayed {
    const char* name;
    std::vector<uint8_t> (*packet)(int i);
    void (*prepare)(TestServer& t);
    std::function<bool(TestServer& t)> seen;
    double human_per_second;  // far more than a person does in play, which must pass untouched
};

bool sent(TestServer& t, uint8_t to, uint8_t id) { return !t.sent_to(to, id).empty(); }

void armed(TestServer& t) {
    Player& p = t.player(0);
    p.team = 0;
    p.state = STATE_READY;
    p.alive = 1;
    p.sprint = 0;
    p.forward = {1, 0, 0};
    p.weapon = WEAPON_RIFLE;
    p.tool = TOOL_WEAPON;
    p.clip_ammo = 10;
    p.reserve_ammo = 50;
    p.reloading = 0;
    p.reload_cancelled = 0;
    p.primary_fire = 1;
    p.hits_allowed = 1;
    t.player(1).hp = 100;
    t.player(1).alive = 1;
}

// Holding blocks, with every building timer long run out and the cells
// beside the flooder empty again.
void ready_to_build(TestServer& t) {
    Player& p = t.player(0);
    p.tool = TOOL_BLOCK;
    p.blocks = 50;
    p.line_start = {10.5f, 10.5f, 5.5f};
    p.last_build_ns = p.last_spade_hit_ns = p.last_spade_dig_ns = p.last_gun_dig_ns = 0;
    for (int x = 10; x <= 12; ++x) map_remove_block(t.server.match.map, x, 10, 7);
}

std::vector<Relayed> relayed_packets() {
    return {
        {"input keys",
         [](int i) {
             return packet_bytes(pkt::InputData{0, uint8_t(i)});
         },
         armed, [](TestServer& t) { return sent(t, 1, pkt::ID_INPUT_DATA); }, 20},
        {"weapon input",
         [](int i) {
             return packet_bytes(pkt::WeaponInput{0, uint8_t(i % 2 ? 2 : 0)});
         },
         armed, [](TestServer& t) { return sent(t, 1, pkt::ID_WEAPON_INPUT); }, 20},
        {"hit", [](int) { return packet_bytes(pkt::HitPacket{.target_id = 1, .hit_type = 0}); }, armed,
         [](TestServer& t) { return sent(t, 1, pkt::ID_SET_HEALTH); }, 20},
        {"grenade with the wrong tool, told to staff",
         [](int) {
             return packet_bytes(pkt::GrenadePacket{.player_id = 0, .fuse = 1, .position = {}, .velocity = {}});
         },
         [](TestServer& t) {
             armed(t);
             t.player(0).tool = TOOL_SPADE;
         },
         [](TestServer& t) { return sent(t, 2, pkt::ID_CHAT_MESSAGE); }, 2},
        {"tool",
         [](int i) {
             return packet_bytes(pkt::SetTool{0, uint8_t(i % 2)});
         },
         [](TestServer& t) { t.player(0).tool = TOOL_GRENADE; },
         [](TestServer& t) { return sent(t, 1, pkt::ID_SET_TOOL); }, 10},
        {"colour",
         [](int i) {
             return packet_bytes(pkt::SetColor{0, Color{uint8_t(i), 0, 0}});
         },
         armed, [](TestServer& t) { return sent(t, 1, pkt::ID_SET_COLOR); }, 10},
        {"join request",
         [](int) {
             pkt::JoinRequest j;
             j.team = TEAM_SPECTATOR;
             j.name.value = "Flooder";
             return packet_bytes(j);
         },
         [](TestServer& t) { t.player(0).team = TEAM_SPECTATOR; },
         [](TestServer& t) { return sent(t, 1, pkt::ID_MOVE_OBJECT); }, 0.5},
        {"short player data",
         [](int) {
             return packet_bytes(pkt::ShortPlayerData{0, TEAM_SPECTATOR, 0});
         },
         [](TestServer& t) {
             t.player(0).team = TEAM_SPECTATOR;
             t.player(0).state = STATE_READY;
         },
         [](TestServer& t) { return t.player(0).state == STATE_SPAWNING; }, 0.5},
        {"block",
         [](int) {
             return packet_bytes(pkt::BlockAction{0, ACTION_BUILD, {11, 10, 7}});
         },
         [](TestServer& t) {
             armed(t);
             ready_to_build(t);
         },
         [](TestServer& t) { return sent(t, 1, pkt::ID_BLOCK_ACTION); }, 10},
        {"block line",
         [](int) {
             return packet_bytes(pkt::BlockLine{0, {10, 10, 7}, {12, 10, 7}});
         },
         [](TestServer& t) {
             armed(t);
             ready_to_build(t);
         },
         [](TestServer& t) { return sent(t, 1, pkt::ID_BLOCK_LINE); }, 2},
        {"reload",
         [](int) {
             return packet_bytes(pkt::WeaponReload{0, 3, 50});
         },
         armed, [](TestServer& t) { return sent(t, 1, pkt::ID_WEAPON_RELOAD); }, 2},
        {"team change",
         [](int i) {
             return packet_bytes(pkt::ChangeTeam{0, uint8_t(i % 2)});
         },
         armed, [](TestServer& t) { return sent(t, 1, pkt::ID_KILL_ACTION); }, 0.5},
        {"weapon change",
         [](int i) {
             return packet_bytes(pkt::ChangeWeapon{0, uint8_t(1 + i % 2)});
         },
         armed, [](TestServer& t) { return sent(t, 1, pkt::ID_KILL_ACTION); }, 0.5},
    };
}

TEST_F(Flood, EachRelayedPacketIsCappedWhateverTheFlood) {
    for (const Relayed& r : relayed_packets()) {
        SCOPED_TRACE(r.name);
        TestServer fresh;
        make_arena(fresh);

        const uint8_t id = r.packet(0)[0];
        const RateRule rule = fresh.server.packet_rules[id];
        ASSERT_TRUE(rule.limited());
        // Two seconds of 900 a second, below the cut-off for all packets together.
        size_t effects = 0;
        for (int i = 0; i < 1800; ++i) {
            r.prepare(fresh);
            fresh.clear_sent();
            receive(fresh, 0, r.packet(i));
            effects += r.seen(fresh);
            fresh.clock->advance_ns(S / 900);
        }
        ASSERT_NE(fresh.server.players.get(0), nullptr);
        // What a full bucket holds, and what two seconds add.
        EXPECT_LE(effects, size_t(rule.burst) + 2 * rule.per_second);
        EXPECT_LE(effects, 300u);
        EXPECT_GT(effects, 0u);
        // The log says so once, not once per dropped packet.
        const std::string log = fresh.take_log();
        const std::string line = "Player Flooder (#0) sends packets with ID " + std::to_string(id) + " faster";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line));
    }
}

TEST_F(Flood, PlayAtHumanRatesPassesUntouched) {
    for (const Relayed& r : relayed_packets()) {
        SCOPED_TRACE(r.name);
        TestServer fresh;
        make_arena(fresh);

        // A minute at the rate, the first two seconds' worth arriving at
        // once after a stall of the network.
        const uint64_t gap = uint64_t(1e9 / r.human_per_second);
        const int count = int(60 * r.human_per_second);
        const int stalled = int(2 * r.human_per_second);
        for (int i = 0; i < count; ++i) {
            r.prepare(fresh);
            fresh.clear_sent();
            receive(fresh, 0, r.packet(i));
            ASSERT_TRUE(r.seen(fresh)) << "packet " << i;
            fresh.clock->advance_ns(i < stalled ? 0 : gap);
        }
        EXPECT_EQ(fresh.take_log().find("faster than allowed"), std::string::npos);
    }
}

TEST_F(Flood, EachPlayerHasBucketsOfItsOwn) {
    Player& other = t.add_player({.id = 3, .team = 1, .name = "Other", .position = {15.5f, 12.5f, 5.5f}});
    const RateRule rule = t.server.packet_rules[pkt::ID_SET_COLOR];
    for (int i = 0; i < 1000; ++i) receive(t, 0, packet_bytes(pkt::SetColor{0, Color{1, 2, 3}}));
    t.clear_sent();
    // The flooder's bucket is empty; another player's colours still go out.
    receive(t, 0, packet_bytes(pkt::SetColor{0, Color{1, 2, 3}}));
    EXPECT_TRUE(t.sent_to(1, pkt::ID_SET_COLOR).empty());
    for (int i = 0; i < rule.burst; ++i) receive(t, 3, packet_bytes(pkt::SetColor{3, Color{4, 5, 6}}));
    EXPECT_EQ(t.sent_to(1, pkt::ID_SET_COLOR).size(), size_t(rule.burst));
    EXPECT_EQ(other.color, (Color{4, 5, 6}));
}

// Taking packets in costs the transport before any handler can drop them, so
// a stream beyond any game client's ends the connection.
TEST_F(Flood, ConnectionBeyondAnyClientsRateIsDropped) {
    // At the cut-off's own rate, for a minute: never dropped.
    const std::vector<uint8_t> orientation = packet_bytes(pkt::OrientationData{{1, 0, 0}});
    const uint64_t gap = S / PACKET_FLOOD_RULE.per_second;
    for (int i = 0; i < 60 * PACKET_FLOOD_RULE.per_second; ++i) {
        receive(t, 0, orientation);
        t.clock->advance_ns(gap);
    }
    ASSERT_TRUE(t.capture->disconnects.empty());

    // A burst beyond what a stalled network delivers at once.
    t.take_log();
    for (int i = 0; i <= PACKET_FLOOD_RULE.burst && t.server.players.get(0); ++i) receive(t, 0, orientation);
    EXPECT_EQ(t.server.players.get(0), nullptr);
    ASSERT_EQ(t.capture->disconnects.size(), 1u);
    EXPECT_EQ(t.capture->disconnects[0].peer, t.peer(0));
    EXPECT_TRUE(t.capture->disconnects[0].immediate);
    EXPECT_EQ(t.capture->disconnects[0].reason, uint32_t(REASON_KICKED));
    EXPECT_EQ(t.received<pkt::PlayerLeft>(1).size(), 1u);
    const std::string log = t.take_log();
    EXPECT_NE(log.find("WARNING: Player Flooder (#0) sends more than 1000 packets a second. Disconnecting"),
              std::string::npos)
        << log;
    // What the peer still had on its way is ignored.
    receive(t, 0, orientation);
    EXPECT_EQ(t.capture->disconnects.size(), 1u);
}

TEST_F(Flood, FloodersAddressGetsNoNewBurstAndThenNoConnection) {
    ScratchDir dir;
    t.server.bans_path = dir.file("Bans.json");
    const uint32_t flooder_host = ENET_HOST_TO_NET_32(0x0A000001);
    t.peer(0)->address.host = flooder_host;
    const std::vector<uint8_t> orientation = packet_bytes(pkt::OrientationData{{1, 0, 0}});
    auto from = [&](ENetPeer* peer, int n) {
        std::vector<uint8_t> copy = orientation;
        for (int i = 0; i < n && player_of_peer(t.server, peer); ++i)
            handle_receive(t.server, peer, copy.data(), copy.size());
    };
    auto arriving = [&](size_t spare, uint32_t host) {
        ENetPeer* peer = t.spare_peer(spare);
        peer->address.host = host;
        handle_connect(t.server, peer, 3);
        return peer;
    };
    from(t.peer(0), PACKET_FLOOD_RULE.burst + 1);
    ASSERT_EQ(t.server.players.get(0), nullptr);

    // A player sharing the address comes in a second later and plays as players do.
    t.clock->advance_ns(S);
    ENetPeer* neighbour = arriving(0, flooder_host);
    for (int i = 0; i < 50; ++i) {
        t.clock->advance_ns(10'000'000);
        from(neighbour, 1);  // a hundred a second
    }
    EXPECT_NE(player_of_peer(t.server, neighbour), nullptr);

    // The flooder back: only a small burst, and flooding again ends it.
    ENetPeer* again = arriving(1, flooder_host);
    from(again, FLOOD_HOLD_OFF_BURST);
    ASSERT_NE(player_of_peer(t.server, again), nullptr);
    from(again, FLOOD_HOLD_OFF_BURST);
    EXPECT_EQ(player_of_peer(t.server, again), nullptr);

    // Now the address is refused until it has been quiet for the hold time;
    // the neighbour already in stays, and other addresses have the whole burst.
    t.capture->disconnects.clear();
    t.clock->advance_ns(FLOOD_HOLD_OFF_NS - 1'000'000);
    ENetPeer* refused = arriving(2, flooder_host);
    EXPECT_EQ(player_of_peer(t.server, refused), nullptr);
    ASSERT_EQ(t.capture->disconnects.size(), 1u);
    EXPECT_EQ(t.capture->disconnects[0].reason, uint32_t(REASON_KICKED));
    EXPECT_NE(player_of_peer(t.server, neighbour), nullptr);
    ENetPeer* other = arriving(3, ENET_HOST_TO_NET_32(0x0A000002));
    from(other, PACKET_FLOOD_RULE.burst);
    EXPECT_NE(player_of_peer(t.server, other), nullptr);

    t.clock->advance_ns(1'000'000);
    ENetPeer* later = arriving(4, flooder_host);
    from(later, PACKET_FLOOD_RULE.burst);
    EXPECT_NE(player_of_peer(t.server, later), nullptr);
    EXPECT_TRUE(t.server.held_off.empty());
}

// A peer whose backlog passes the bound is dropped at once, as a leave.
class Backlogs : public Flood {};

TEST_F(Backlogs, PeerThatCannotKeepUpIsDisconnectedAtOnce) {
    t.capture->backlogs[t.peer(1)] = Backlog{BACKLOG_MAX_PACKETS, 100};  // at the bound: kept
    t.capture->backlogs[t.peer(2)] = Backlog{10, BACKLOG_MAX_BYTES};
    drop_backlogged_players(t.server);
    EXPECT_TRUE(t.capture->disconnects.empty());

    t.capture->backlogs[t.peer(1)] = Backlog{BACKLOG_MAX_PACKETS + 1, 100};
    t.capture->backlogs[t.peer(2)] = Backlog{10, BACKLOG_MAX_BYTES + 1};
    t.take_log();
    drop_backlogged_players(t.server);
    ASSERT_EQ(t.capture->disconnects.size(), 2u);
    for (const Disconnect& d : t.capture->disconnects) {
        EXPECT_TRUE(d.immediate);
        EXPECT_EQ(d.reason, uint32_t(REASON_KICKED));
    }
    EXPECT_EQ(t.server.players.get(1), nullptr);
    EXPECT_EQ(t.server.players.get(2), nullptr);
    EXPECT_EQ(t.server.connected_count, 1);
    // The one left is told both are gone.
    auto left = t.received<pkt::PlayerLeft>(0);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].player_id, 1);
    EXPECT_EQ(left[1].player_id, 2);
    const std::string log = t.take_log();
    EXPECT_NE(log.find("WARNING: Player Target (#1) cannot keep up: " + std::to_string(BACKLOG_MAX_PACKETS + 1) +
                       " packets (100 bytes) wait to be sent. Disconnecting"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Player Target (127.0.0.1, #1) disconnected"), std::string::npos);
}

TEST_F(Backlogs, TwoWholeMapsMayWaitBesidePlay) {
    auto map = std::make_shared<CompressedMap>();
    map->chunks.resize(300);
    map->total = 300 * 8192;
    t.server.map_cache.last = map;
    t.capture->backlogs[t.peer(1)] = Backlog{BACKLOG_MAX_PACKETS + 600, BACKLOG_MAX_BYTES + 600 * 8192};
    drop_backlogged_players(t.server);
    EXPECT_TRUE(t.capture->disconnects.empty());
    t.capture->backlogs[t.peer(1)] = Backlog{BACKLOG_MAX_PACKETS + 601, 0};
    drop_backlogged_players(t.server);
    EXPECT_EQ(t.capture->disconnects.size(), 1u);
}

// The real transport counts what it queued for a peer until ENet lets go of it.
TEST(EnetBacklog, CountsQueuedPacketsUntilTheQueueIsDropped) {
    ASSERT_EQ(enet_initialize(), 0);
    ENetAddress any{ENET_HOST_ANY, 0};
    EnetHostPtr host(enet_host_create(&any, 4, 2, 0, 0));
    ASSERT_TRUE(host);
    ENetHost* h = host.get();
    EnetTransport transport(std::move(host));

    // A peer with its channels, taken as connected without a handshake.
    ENetAddress nowhere{};
    enet_address_set_host_ip(&nowhere, "127.0.0.1");
    nowhere.port = 9;
    ENetPeer* peer = enet_host_connect(h, &nowhere, 2, 0);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(transport.backlog(peer).packets, 0u);
    // Not connected yet: refused, and nothing counted.
    EXPECT_FALSE(transport.send(peer, 0, OutPacket(std::vector<uint8_t>(10, 1))));
    EXPECT_EQ(transport.backlog(peer).packets, 0u);

    peer->state = ENET_PEER_STATE_CONNECTED;
    OutPacket shared(std::vector<uint8_t>(100, 7));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(transport.send(peer, 0, shared));
    ASSERT_TRUE(transport.send(peer, 0, OutPacket(std::vector<uint8_t>(3000, 9))));  // in fragments
    ASSERT_TRUE(transport.send(peer, 0, OutPacket(std::vector<uint8_t>(20, 2), false)));
    ASSERT_TRUE(transport.send(peer, 0, OutPacket()));  // empty
    Backlog b = transport.backlog(peer);
    EXPECT_EQ(b.packets, 8u);
    EXPECT_EQ(b.bytes, 5 * 100 + 3000 + 20u);
    // Another slot, or a pointer that is no slot at all, has nothing.
    EXPECT_EQ(transport.backlog(&h->peers[1]).packets, 0u);
    ENetPeer stranger{};
    EXPECT_EQ(transport.backlog(&stranger).packets, 0u);

    enet_peer_reset(peer);
    b = transport.backlog(peer);
    EXPECT_EQ(b.packets, 0u);
    EXPECT_EQ(b.bytes, 0u);
}

}  // namespace
