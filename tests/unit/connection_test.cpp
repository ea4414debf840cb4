// Connection events and dispatch, driven with bare peers and no host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "log_lines.h"
#include "protocol/packets.h"
#include "run/connection.h"
#include "run/dispatch.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own TestServer and a new temporary directory. The ban file therefore does
// not exist when a test starts, and its presence afterwards shows whether the connect path got as
// far as reading the ban list.
class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = fs::temp_directory_path().string() + "/tessark-conn-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs the writable string. It
        // returns a pointer into that same string, and the assignment copies the path before tmpl
        // goes out of scope.
        dir_ = mkdtemp(tmpl.data());
        ts.server.bans_path = dir_ + "/Bans.json";
    }
    void TearDown() override {
        // The error_code overload reports failure through ec, so a cleanup problem cannot throw
        // out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A spare peer arriving from the given address.
    ENetPeer* arriving(size_t i, uint32_t address = 0x7F000001) {
        ENetPeer* p = ts.spare_peer(i);
        p->address.host = ENET_HOST_TO_NET_32(address);
        return p;
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a later handle_connect reads it.
    void write_bans(const std::string& text) { std::ofstream(ts.server.bans_path) << text; }
    // The peer's data pointer holds a player id stored as an integer, not an address, so it must
    // never be dereferenced.
    uintptr_t data_of(ENetPeer* p) { return reinterpret_cast<uintptr_t>(p->data); }

    TestServer ts;
    std::string dir_;
};

TEST_F(Connection, NewConnectionBecomesAFreshPlayerInState1) {
    // Moves the clock on first, so that last_periodic_ns has to come from the clock at the moment
    // of connecting and not from a zero default.
    ts.clock->advance_ns(12345);
    ENetPeer* peer = arriving(0, 0x0A010203);
    // The last argument is the protocol version the client announces: 3 is accepted, while 2 is
    // turned away in the next test.
    handle_connect(ts.server, peer, 3);

    Player* p = ts.server.players.get(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->peer, peer);
    // Id 0 is stored as a null pointer, so a null data field means player 0. That is why a peer
    // without a player carries NO_PLAYER instead.
    EXPECT_EQ(data_of(peer), 0u);
    EXPECT_EQ(p->state, uint32_t(STATE_CONNECTED));
    EXPECT_EQ(p->name, "Limbo");
    EXPECT_EQ(p->team, TEAM_SPECTATOR);
    EXPECT_EQ(p->hp, 100);
    EXPECT_EQ(p->ups, 60);
    EXPECT_EQ(p->grenades, 3);
    EXPECT_EQ(p->blocks, 50);
    EXPECT_EQ(p->ip, (std::array<uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(p->last_periodic_ns, ts.clock->now_ns());
    // Compares addresses, not text: the role must refer to the password inside the server's own
    // config and not to a copy of it.
    EXPECT_EQ(p->roles[0].password, &ts.server.config.manager_password);
    EXPECT_EQ(ts.server.connected_count, 1);
    EXPECT_TRUE(ts.capture->disconnects.empty());
    EXPECT_NE(ts.take_log().find("INFO: Player Limbo (10.1.2.3, #0) connected"), std::string::npos);
    EXPECT_TRUE(fs::exists(ts.server.bans_path));  // created on the first attempt
}

TEST_F(Connection, WrongProtocolIsDroppedSilentlyBeforeTheBanList) {
    ENetPeer* peer = arriving(0);
    handle_connect(ts.server, peer, 2);
    ASSERT_EQ(ts.capture->disconnects.size(), 1u);
    EXPECT_EQ(ts.capture->disconnects[0].reason, uint32_t(REASON_WRONG_PROTOCOL));
    EXPECT_TRUE(ts.capture->disconnects[0].immediate);
    EXPECT_EQ(ts.server.players.count(), 0u);
    EXPECT_EQ(ts.server.connected_count, 0);
    EXPECT_EQ(data_of(peer), NO_PLAYER);
    EXPECT_EQ(ts.take_log(), "");
    // An accepted connection creates the ban file, as the test above shows, so its absence proves
    // that the version check came first.
    EXPECT_FALSE(fs::exists(ts.server.bans_path));
}

TEST_F(Connection, IdsAreTakenLowestFree) {
    // With 0, 1 and 3 taken, the first arrival fills the gap at 2. The second has to skip 3 and
    // gets 4, which makes five connected in all.
    for (uint8_t id : {0, 1, 3}) ts.add_player({.id = id});
    handle_connect(ts.server, arriving(0), 3);
    handle_connect(ts.server, arriving(1), 3);
    ASSERT_NE(ts.server.players.get(2), nullptr);
    EXPECT_EQ(ts.server.players.get(2)->peer, ts.spare_peer(0));
    ASSERT_NE(ts.server.players.get(4), nullptr);
    EXPECT_EQ(ts.server.players.get(4)->peer, ts.spare_peer(1));
    EXPECT_EQ(ts.server.connected_count, 5);
}

TEST_F(Connection, ThirtyThirdIsRefusedAsFull) {
    for (uint8_t id = 0; id < 31; ++id) ts.add_player({.id = id});
    handle_connect(ts.server, arriving(0), 3);
    ASSERT_NE(ts.server.players.get(31), nullptr);  // the 32nd gets id 31
    // Taking the log also empties it, so the search below cannot match lines from the 31 players
    // or the accepted arrival.
    ts.take_log();

    ENetPeer* late = arriving(1);
    handle_connect(ts.server, late, 3);
    ASSERT_EQ(ts.capture->disconnects.size(), 1u);
    EXPECT_EQ(ts.capture->disconnects[0].peer, late);
    EXPECT_EQ(ts.capture->disconnects[0].reason, uint32_t(REASON_SERVER_FULL));
    EXPECT_TRUE(ts.capture->disconnects[0].immediate);
    EXPECT_EQ(data_of(late), NO_PLAYER);
    // The refused peer is never counted; a stray increment would give 33 here.
    EXPECT_EQ(ts.server.connected_count, 32);
    EXPECT_NE(ts.take_log().find("WARNING: Server full. Kicking player"), std::string::npos);

    // When id 31 leaves, its id is free again.
    ASSERT_TRUE(handle_disconnect(ts.server, ts.spare_peer(0)));
    EXPECT_EQ(ts.server.players.get(31), nullptr);
    handle_connect(ts.server, arriving(2), 3);
    ASSERT_NE(ts.server.players.get(31), nullptr);
    EXPECT_EQ(ts.server.players.get(31)->peer, ts.spare_peer(2));
}

// A player who leaves with a grenade in the air frees its id at once: its
// record waits for the grenade out of the table, and a full server takes a
// newcomer in its place straight away.
TEST_F(Connection, ThrowerWhoLeavesFreesItsIdAtOnceOnAFullServer) {
    for (uint8_t id = 0; id < 32; ++id) ts.add_player({.id = id});
    // This reference is used after the disconnect. It stays valid because the record itself is
    // handed over to departed, which the address comparison below confirms.
    Player& gone = ts.player(5);
    Grenade flying;
    flying.active = 1;
    flying.fuse = 3.0f;
    gone.live_grenades.push_back(flying);
    gone.live_grenades.push_back(Grenade{});  // a refused throw goes with its owner
    ASSERT_TRUE(handle_disconnect(ts.server, ts.peer(5)));
    EXPECT_EQ(ts.server.players.get(5), nullptr);
    ASSERT_EQ(ts.server.departed.size(), 1u);
    EXPECT_EQ(ts.server.departed[0].get(), &gone);
    EXPECT_EQ(gone.state, uint32_t(STATE_LEFT));
    // ENet reuses its peer structs for later connections, so a record that outlives its connection
    // must not keep pointing at one.
    EXPECT_EQ(gone.peer, nullptr);
    // Two grenades were pushed, one active and one default-constructed. The active one remains and
    // keeps the record alive in departed.
    EXPECT_EQ(gone.live_grenades.size(), 1u);
    EXPECT_EQ(ts.server.connected_count, 31);
    ts.take_log();

    handle_connect(ts.server, arriving(0), 3);
    EXPECT_TRUE(ts.capture->disconnects.empty());
    // Id 5 is the single free slot among 32, so the newcomer must land there even though the old
    // record with that id still exists in departed.
    Player* newcomer = ts.server.players.get(5);
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(newcomer->peer, ts.spare_peer(0));
    EXPECT_EQ(newcomer->state, uint32_t(STATE_CONNECTED));
    // Departed records do not count as connected: the number went from 32 to 31 on leaving and is
    // back at 32 now, with one record still waiting.
    EXPECT_EQ(ts.server.connected_count, 32);
    EXPECT_NE(ts.take_log().find("INFO: Player Limbo (127.0.0.1, #5) connected"), std::string::npos);
    EXPECT_EQ(ts.server.departed.size(), 1u);  // the grenade still flies

    // Full again: the next one is refused.
    handle_connect(ts.server, arriving(1), 3);
    ASSERT_EQ(ts.capture->disconnects.size(), 1u);
    EXPECT_EQ(ts.capture->disconnects[0].reason, uint32_t(REASON_SERVER_FULL));
}

TEST_F(Connection, BannedPeerIsTurnedAwayAndLaterIgnored) {
    write_bans(R"({"Bans": [{"Name": "Griefer", "IP": "10.0.0.0/24", "Time": 0, "Reason": "tunnels"}]})");
    ENetPeer* peer = arriving(0, 0x0A000042);
    handle_connect(ts.server, peer, 3);
    ASSERT_EQ(ts.capture->disconnects.size(), 1u);
    EXPECT_EQ(ts.capture->disconnects[0].reason, uint32_t(REASON_BANNED));
    EXPECT_FALSE(ts.capture->disconnects[0].immediate);  // graceful, so the client learns why
    EXPECT_EQ(ts.server.players.count(), 0u);
    EXPECT_EQ(ts.server.connected_count, 0);
    EXPECT_NE(ts.take_log().find("WARNING: Banned user Griefer tried to join with IP: 10.0.0.66 Banned for: tunnels"),
              std::string::npos);

    // Its packets reach no handler; its disconnect event is ignored.
    testing::internal::CaptureStderr();
    uint8_t bytes[] = {pkt::ID_CHAT_MESSAGE, 0, 0, 'x'};
    handle_receive(ts.server, peer, bytes, sizeof bytes);
    // The 255 in the message is the id read back from the turned-away peer's data field. This
    // error goes to stderr and not to the log, which is why the log is still empty at the end of
    // the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\e[0;31mERROR: Could not find player with ID 255\e[0;37m\n");
    // A peer marked NO_PLAYER is an expected case and gives true, unlike a peer with an id that
    // matches no record, which gives false and ends the network step.
    EXPECT_TRUE(handle_disconnect(ts.server, peer));
    EXPECT_EQ(ts.take_log(), "");
}

TEST_F(Connection, DisconnectAnnouncesRetiresAndCounts) {
    Player& leaver = ts.add_player({.id = 2, .state = STATE_READY, .team = 1, .name = "Quitter"});
    leaver.ip = {10, 0, 0, 9};
    ts.add_player({.id = 0, .state = STATE_MAP_SENT});
    ts.add_player({.id = 1, .state = STATE_GAME_STATE_SENT});
    ts.add_player({.id = 3, .state = STATE_WAITING_RESPAWN, .team = 0});
    // add_player keeps the team counts too; without this starting value of 1, the 0 expected after
    // the disconnect would prove nothing.
    ASSERT_EQ(ts.server.match.team_player_count[1], 1);

    ASSERT_TRUE(handle_disconnect(ts.server, ts.peer(2)));
    EXPECT_EQ(ts.server.players.get(2), nullptr);
    EXPECT_EQ(ts.server.connected_count, 3);
    EXPECT_EQ(ts.server.match.team_player_count[1], 0);
    // Ids 0, 1 and 3 are all on team 0, two of them by default, and they count there whether or
    // not they have finished loading.
    EXPECT_EQ(ts.server.match.team_player_count[0], 3);  // the others are untouched
    EXPECT_EQ(data_of(ts.peer(2)), NO_PLAYER);
    EXPECT_NE(ts.take_log().find("INFO: Player Quitter (10.0.0.9, #2) disconnected"), std::string::npos);

    // PlayerLeft to players in states 4 to 7 only, never to the leaver.
    EXPECT_TRUE(ts.sent_to(0).empty());
    EXPECT_TRUE(ts.sent_to(2).empty());
    for (uint8_t id : {1, 3}) {
        auto left = ts.sent_to(id, pkt::ID_PLAYER_LEFT);
        // The cast is needed because a uint8_t would be streamed as a character, not as a number.
        ASSERT_EQ(left.size(), 1u) << int(id);
        // The packet is two bytes: the packet id 20, then the leaver's player id 2.
        EXPECT_EQ(left[0].bytes, (std::vector<uint8_t>{20, 2}));
        EXPECT_TRUE(left[0].reliable);
        EXPECT_EQ(left[0].channel, 0);
    }
}

TEST_F(Connection, SpectatorLeavingChangesNoTeamCountAndRefusalIsWarned) {
    ts.add_player({.id = 0, .state = STATE_READY, .team = TEAM_SPECTATOR});
    ts.add_player({.id = 1, .state = STATE_READY, .team = 0});
    ts.add_player({.id = 2, .state = STATE_READY, .team = 1});
    // Peers in this list have their sends fail, which stands for a transport that no longer
    // accepts data for them.
    ts.capture->refusing.push_back(ts.peer(1));
    ASSERT_TRUE(handle_disconnect(ts.server, ts.peer(0)));
    // The array has a slot for each of the two playing teams and none for spectators, so a
    // spectator's team must not be used as an index into it.
    EXPECT_EQ(ts.server.match.team_player_count, (std::array<uint8_t, 2>{1, 1}));
    // The failed send to player 1 must not end the loop over recipients: player 2 is still told.
    EXPECT_EQ(ts.sent_to(2, pkt::ID_PLAYER_LEFT).size(), 1u);
    std::string log = ts.take_log();
    EXPECT_NE(log.find("WARNING: Failed to send player left event"), std::string::npos);
}

TEST_F(Connection, AMassDisconnectWarnsOncePerLeaverNamingThoseNotTold) {
    // Five leave together: the transport refuses sends to peers on their way
    // out, so each leaver's PlayerLeft fails for those still being handled.
    const std::vector<std::string> names = {"Ann", "Bob", "Cid", "Dee", "Eve"};
    for (uint8_t id = 0; id < names.size(); ++id) {
        ts.add_player({.id = id, .state = STATE_READY, .name = names[id]});
        // All five peers refuse before the first disconnect is handled, as when one service call
        // finds them gone together.
        ts.capture->refusing.push_back(ts.peer(id));
    }
    ts.add_player({.id = 5, .state = STATE_READY, .name = "Stays"});
    ts.add_player({.id = 6, .state = STATE_CONNECTED, .name = "Limbo"});  // not told at all
    // Handled in id order, and a leaver is out of the table before the next one is processed. The
    // lists below therefore shrink: Bob's warning no longer names Ann.
    for (uint8_t id = 0; id < names.size(); ++id) ASSERT_TRUE(handle_disconnect(ts.server, ts.peer(id)));

    std::vector<std::string> warnings;
    // Strips the timestamp, whose text varies, so that whole lines can be compared, colour codes
    // and newline included.
    for (const std::string& line : split_lines(ts.take_log()))
        if (line.find("WARNING: ") != std::string::npos) warnings.push_back(line.substr(timestamp_length(line)));
    const auto warning = [](const std::string& text) { return "\e[0;33mWARNING: " + text + "\e[0;37m\n"; };
    // Five leave but four warnings are expected. When Eve goes, the players left are Stays, whose
    // send succeeds, and Limbo, who is not yet far enough in to be told.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            warning("Failed to send player left event of Ann (#0) to 4 players: Bob, Cid, Dee, Eve"),
                            warning("Failed to send player left event of Bob (#1) to 3 players: Cid, Dee, Eve"),
                            warning("Failed to send player left event of Cid (#2) to 2 players: Dee, Eve"),
                            warning("Failed to send player left event of Dee (#3) to 1 players: Eve"),
                        }));
    // The one who stays was told of every leaver.
    EXPECT_EQ(ts.sent_to(5, pkt::ID_PLAYER_LEFT).size(), names.size());
    EXPECT_TRUE(ts.sent_to(6).empty());
}

TEST_F(Connection, DisconnectOfUnknownPeerStopsTheServiceCall) {
    ENetPeer* stranger = ts.spare_peer(0);
    // Plants an id that no player has, so the lookup in the table finds nothing.
    stranger->data = reinterpret_cast<void*>(uintptr_t(5));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(handle_disconnect(ts.server, stranger));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\e[0;31mERROR: Server tried to disconnect non existent player!\e[0;37m\n");

    // A peer struct with a stale id that now belongs to someone else's record.
    ts.add_player({.id = 5});
    testing::internal::CaptureStderr();
    // Now id 5 does exist, but its record holds another peer. The disconnect must compare the peer
    // as well as the id, or it would remove the wrong player.
    EXPECT_FALSE(handle_disconnect(ts.server, stranger));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(ts.server.players.get(5), nullptr);
}

// A handler that remembers what it was given.
struct SeenCall {
    int calls = 0;
    uint8_t player = 0;
    uint32_t position = 0, length = 0;
};
// Handlers receive no argument for test state, so the recorder writes to this global. Tests reset
// it before each measurement, because it outlives them.
SeenCall g_seen;
void recording_handler(Server&, Player& p, Stream& s) {
    g_seen.calls++;
    g_seen.player = p.id;
    g_seen.position = s.position();
    g_seen.length = s.length();
}

TEST_F(Connection, ReceiveDispatchesByFirstByte) {
    build_packet_handlers(ts.server);
    // Replaced after the table is built, so that building it cannot overwrite the recorder.
    ts.server.packet_handlers[pkt::ID_POSITION_DATA] = recording_handler;
    ts.add_player({.id = 4, .state = STATE_MAP_SENDING});  // no state check before dispatch

    g_seen = {};
    uint8_t position[13] = {pkt::ID_POSITION_DATA};
    handle_receive(ts.server, ts.peer(4), position, sizeof position);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.player, 4);
    // The dispatcher has already consumed the id byte, so a handler starts reading at 1, while the
    // length still counts the whole packet of 13.
    EXPECT_EQ(g_seen.position, 1u);
    EXPECT_EQ(g_seen.length, 13u);

    // An empty packet is id 0 with the stream left at position 0.
    g_seen = {};
    handle_receive(ts.server, ts.peer(4), nullptr, 0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.position, 0u);
    EXPECT_EQ(g_seen.length, 0u);

    // Only the server sends id 2; 255 is nobody's.
    for (uint8_t id : {uint8_t(pkt::ID_WORLD_UPDATE), uint8_t(255)}) {
        uint8_t bytes[] = {id, 1, 2};
        handle_receive(ts.server, ts.peer(4), bytes, sizeof bytes);
        EXPECT_NE(ts.take_log().find("WARNING: Unknown packet with ID " + std::to_string(id) + " received"),
                  std::string::npos);
    }
}

// One pass's network step stops at its share of events, or of time, and
// says so; a source that runs dry ends it with nothing left.
TEST_F(Connection, OnePassTakesOnlyItsShareOfEvents) {
    build_packet_handlers(ts.server);
    ts.server.packet_handlers[pkt::ID_POSITION_DATA] = recording_handler;
    ts.add_player({.id = 4});
    const uint8_t report[13] = {pkt::ID_POSITION_DATA};
    // Plays the part of enet_host_service: it fills in one event and returns 1, and it never runs
    // dry. ENet leaves a received packet to whoever takes the event, so each event gets a packet
    // of its own; enet_packet_create copies the bytes, so report can be shared.
    auto receive = [&](ENetEvent& e) {
        e = ENetEvent{};
        e.type = ENET_EVENT_TYPE_RECEIVE;
        e.peer = ts.peer(4);
        e.packet = enet_packet_create(report, sizeof report, 0);
        return 1;
    };

    g_seen = {};
    // The clock stands still and the source is endless, so nothing but the event limit can end
    // this pass. True means that events may be left.
    EXPECT_TRUE(service_events(ts.server, receive));
    EXPECT_EQ(g_seen.calls, int(NETWORK_EVENTS_PER_PASS));

    // Each event takes 0.2 ms: the share of time is gone after the third.
    g_seen = {};
    // The clock is moved by hand, so the result does not depend on the machine's speed. After two
    // events 0.4 ms have passed and there is still time; after three it is 0.6 ms and the pass
    // ends.
    EXPECT_TRUE(service_events(ts.server, [&](ENetEvent& e) {
        ts.clock->advance_ns(200'000);
        return receive(e);
    }));
    EXPECT_EQ(g_seen.calls, 3);

    g_seen = {};
    int left = 5;
    // Five events, then 0 for an empty queue. This is the one case that returns false, telling the
    // caller that nothing is waiting.
    EXPECT_FALSE(service_events(ts.server, [&](ENetEvent& e) { return left-- > 0 ? receive(e) : 0; }));
    EXPECT_EQ(g_seen.calls, 5);

    // The disconnect of an unknown player ends the step with events left.
    ENetPeer* stranger = ts.spare_peer(0);
    stranger->data = reinterpret_cast<void*>(uintptr_t(9));
    g_seen = {};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(service_events(ts.server, [&](ENetEvent& e) {
        e = ENetEvent{};
        e.type = ENET_EVENT_TYPE_DISCONNECT;
        e.peer = stranger;
        return 1;
    }));
    testing::internal::GetCapturedStderr();
}

}  // namespace
