// Game events as scripts receive them from the real handlers, and the
// decisions they take: a cancelled change leaves every client's world and
// health equal to the server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/parser.h"
#include "events/emit.h"
#include "game/chat.h"
#include "game/combat.h"
#include "game/teams.h"
#include "game/weapon_table.h"
#include "physics/grenades.h"
#include "protocol/packets.h"
#include "run/connection.h"
#include "run/join_sequence.h"
#include "script/script.h"
#include "script_fixture.h"
#include "world/block_effects.h"
#include "world/building.h"
#include "world/floating.h"
#include "world/map.h"

namespace {

// Lua handlers are registered first, then a packet or an event is put through the server's own
// handlers, such as handle_block_action or on_hit, and the outcome is compared with what the
// script decided. Returning false cancels, returning nothing allows, and fields a handler assigns
// on the event are taken over by the server. For block changes ClientWorld plays the client's
// part: it starts from a copy of the map, may make the change early as a real client does, and
// must match the server again after replaying the packets. Time stands still until a test advances
// the clock, which the block timers, the chat pace and the script timers depend on.
constexpr uint64_t SECOND = 1'000'000'000ull;
constexpr int FLOOR = 10;  // solid from this layer down in a 32 x 32 x 16 world
// Unlike the builder's own 0x123456, so a block given back in the wrong colour is noticed.
constexpr uint32_t WALL = 0x445566;

// What one client's world becomes: the server's map as it was sent, the
// change the client made on its own, then every block packet it received in
// order, drawn in the colours the SetColor packets gave.
class ClientWorld {
  public:
    // The map is copied, so later changes on the server reach this client only through replay.
    ClientWorld(const Map& sent, Color actor_color) : map_(sent), color_(actor_color) {}
    Map& map() { return map_; }
    // Replays what was captured for this id since the last clear_sent. Calling it twice without
    // clearing would apply the same packets again.
    void replay(const TestServer& t, uint8_t id) {
        for (const SentPacket& sp : t.sent_to(id)) {
            if (sp.id() == pkt::ID_SET_COLOR) {
                const auto set = decode_packet<pkt::SetColor>(sp.bytes);
                // A client's own colour is tracked here; a SetColor about another player leaves it
                // alone.
                if (set.player_id == id) color_ = set.color;
            } else if (sp.id() == pkt::ID_BLOCK_ACTION) {
                const auto a = decode_packet<pkt::BlockAction>(sp.bytes);
                // Destroying a block this way also drops whatever it held up, which is what the
                // scratch space is for. Colours travel in packet form and are turned into RGB for
                // the map.
                apply_block_action(map_, scratch_, a.action, a.cell, color_to_rgb(color_));
            } else if (sp.id() == pkt::ID_BLOCK_LINE) {
                const auto l = decode_packet<pkt::BlockLine>(sp.bytes);
                apply_block_line(map_, l.start, l.end, color_to_rgb(color_));
            }
        }
    }
    // Lets a test check that a colour lent for restoring blocks was changed back afterwards.
    Color color() const { return color_; }
    FloatingScratch& scratch() { return scratch_; }

  private:
    Map map_;
    FloatingScratch scratch_;
    Color color_;
};

// Builds the raw packet: id, sender, type, text and a closing NUL. Type 1 is what a handler sees
// as team_only.
std::vector<uint8_t> chat(uint8_t id, uint8_t type, const std::string& text) {
    std::vector<uint8_t> b{pkt::ID_CHAT_MESSAGE, id, type};
    for (char c : text) b.push_back(uint8_t(c));
    b.push_back(0);
    return b;
}

// A builder (id 0) and an onlooker (id 1) on flat ground, a loading player (id 2).
class ScriptWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        t().make_flat_map(32, 32, 16, FLOOR);
        Player& p = t().add_player({.id = 0, .team = 0, .name = "Ann", .position = {8, 8, 7}});
        p.color = rgb_to_color(0x123456);
        t().add_player({.id = 1, .team = 1, .name = "Bob", .position = {20, 20, 7}});
        // Bases and intel lie near the corners, well away from the cells around (8, 8) that the
        // tests change.
        t().server.match.base_position = {Vector3f{1, 1, float(FLOOR)}, Vector3f{30, 30, float(FLOOR)}};
        t().server.match.intel_position = {Vector3f{2, 28, float(FLOOR)}, Vector3f{28, 2, float(FLOOR)}};
    }
    TestServer& t() { return s.t; }
    Map& map() { return t().server.match.map; }
    Player& ann() { return t().player(0); }
    Player& bob() { return t().player(1); }
    void act(uint8_t type, Vector3i cell) {
        t().clock->advance_ns(2 * SECOND);  // past every block timer
        t().deliver(handle_block_action, ann(), pkt::BlockAction{.player_id = 0, .action = type, .cell = cell});
    }
    ScriptServer s;
};

TEST_F(ScriptWorld, ACancelledBuildIsTakenBackInTheBuildersWorldAndNeverSeenByOthers) {
    ASSERT_TRUE(s.run("nobuild", R"(
        seen = {}
        tessark.on('build', function(e)
            seen[#seen + 1] = e.player.name .. ' ' .. e.x .. ',' .. e.y .. ',' .. e.z .. ' ' .. e.color
            return false
        end)
    )")) << s.error;
    ann().tool = TOOL_BLOCK;
    // This is a copy taken before the action, the state both the server and the clients must end
    // up with.
    const Map before = map();
    ClientWorld builder(before, ann().color);
    ClientWorld onlooker(before, ann().color);
    const Vector3i cell{8, 8, FLOOR - 1};
    place_cell(builder.map(), cell, color_to_rgb(ann().color));  // the client draws its block at once

    act(ACTION_BUILD, cell);
    EXPECT_EQ(map().blocks, before.blocks);
    // A refused build must not cost a block, so the stock stays at 50.
    EXPECT_EQ(ann().blocks, 50);
    builder.replay(t(), 0);
    onlooker.replay(t(), 1);
    // The builder had already drawn the block, so this holds only if the server sent packets that
    // remove it again.
    EXPECT_EQ(builder.map().blocks, map().blocks);
    EXPECT_EQ(onlooker.map().blocks, map().blocks);
    // Bob never saw the block, so even a correction would be one packet too many.
    EXPECT_TRUE(t().sent_to(1).empty());
    EXPECT_EQ(builder.color(), ann().color);
}

TEST_F(ScriptWorld, ACancelledDestroyGivesBackTheBlockAndWhatFellWithIt) {
    // A pillar on the ground with an arm out sideways: taking its foot drops the rest.
    for (Vector3i c :
         {Vector3i{8, 8, FLOOR - 1}, Vector3i{8, 8, FLOOR - 2}, Vector3i{9, 8, FLOOR - 2}, Vector3i{10, 8, FLOOR - 2}})
        map_set_block(map(), c.x, c.y, c.z, WALL);
    // The tip of the arm gets a colour of its own. Giving the blocks back in one single colour
    // would then fail.
    map_set_block(map(), 10, 8, FLOOR - 2, 0x00FF00);
    ASSERT_TRUE(s.run("nodig", "tessark.on('destroy', function(e) return false end)")) << s.error;
    ann().tool = TOOL_SPADE;
    struct Case {
        const char* what;
        uint8_t action;
    } cases[] = {{"spade hit", ACTION_DESTROY}, {"spade dig", ACTION_SPADE_DIG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the second case would replay the packets of the first one as well.
        t().clear_sent();
        const Map before = map();
        ClientWorld builder(before, ann().color);
        // The client takes out the foot at (8, 8, 9), and the three blocks above and beside it
        // fall: four cells to give back for one hit. The colour 0 plays no part in removing
        // blocks.
        apply_block_action(builder.map(), builder.scratch(), c.action, {8, 8, FLOOR - 1}, 0);
        // If nothing fell here, the checks below would prove nothing about fallen blocks.
        ASSERT_FALSE(map_is_solid(builder.map(), 10, 8, FLOOR - 2));  // the client saw the arm fall

        act(c.action, {8, 8, FLOOR - 1});
        EXPECT_EQ(map().blocks, before.blocks);
        builder.replay(t(), 0);
        EXPECT_EQ(builder.map().blocks, map().blocks);
        EXPECT_EQ(map_get_color(builder.map(), 10, 8, FLOOR - 2), 0x00FF00u);
        // Giving back WALL and green blocks means lending those colours to Ann for a while, so her
        // own must come last.
        EXPECT_EQ(builder.color(), ann().color);
        EXPECT_TRUE(t().received<pkt::BlockAction>(1).empty());
    }
}

TEST_F(ScriptWorld, ACancelledLineIsUndoneCellByCell) {
    map_set_block(map(), 8, 9, FLOOR - 1, WALL);  // one cell of the line is already solid
    // The handler cancels exactly when the line has 3 cells. From y 8 to y 10 that is the full
    // length, with the solid cell counted too, so a wrong count would let the line through.
    ASSERT_TRUE(s.run("noline", "tessark.on('line', function(e) return e.cells ~= 3 end)")) << s.error;
    ann().tool = TOOL_BLOCK;
    // Set by hand, because the test sends just the finished line.
    ann().line_start = ann().position;
    const Map before = map();
    ClientWorld builder(before, ann().color);
    const Vector3i a{8, 8, FLOOR - 1}, b{8, 10, FLOOR - 1};
    apply_block_line(builder.map(), a, b, color_to_rgb(ann().color));

    t().clock->advance_ns(2 * SECOND);
    t().deliver(handle_block_line, ann(), pkt::BlockLine{.player_id = 0, .start = a, .end = b});
    EXPECT_EQ(map().blocks, before.blocks);
    EXPECT_EQ(ann().blocks, 50);
    builder.replay(t(), 0);
    EXPECT_EQ(builder.map().blocks, map().blocks);
    // An undo that cleared all three cells would leave a hole here, where a block stood before the
    // line.
    EXPECT_EQ(map_get_color(builder.map(), 8, 9, FLOOR - 1), WALL);
    EXPECT_TRUE(t().sent_to(1).empty());
}

TEST_F(ScriptWorld, AnAllowedBuildGoesAheadAsBefore) {
    // The handler returns nothing, and that counts as consent.
    ASSERT_TRUE(s.run("count", "n = 0 tessark.on('build', function(e) n = n + 1 end)")) << s.error;
    ann().tool = TOOL_BLOCK;
    act(ACTION_BUILD, {8, 8, FLOOR - 1});
    EXPECT_TRUE(map_is_solid(map(), 8, 8, FLOOR - 1));
    EXPECT_EQ(t().received<pkt::BlockAction>(1).size(), 1u);
}

// A shooter aiming at a target five blocks ahead in open air.
class ScriptHits : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ground starts at layer 30, far below the players at z 5.5, so nothing stands between
        // them.
        t().make_flat_map(32, 32, 32, 30);
        Player& p = t().add_player({.id = 0, .team = 0, .name = "Shooter", .position = {10.5f, 10.5f, 5.5f}});
        p.forward = {1, 0, 0};
        t().add_player({.id = 1, .team = 1, .name = "Target", .position = {15.5f, 10.5f, 5.5f}});
        p.weapon = WEAPON_RIFLE;
        p.tool = TOOL_WEAPON;
        // The defaults depend on the weapon, so it has to be chosen before this call.
        set_weapon_defaults(p);
        // The tests deliver hits without any shots before them, so the firing state and the number
        // of hits still allowed are filled in by hand.
        p.primary_fire = 1;
        p.hits_allowed = 10;
    }
    TestServer& t() { return s.t; }
    // With the rifle, type 0 does 49 damage and type 1, the head, does 100, enough to kill from
    // full health.
    void hit(uint8_t type) { t().deliver(on_hit, t().player(0), pkt::HitPacket{.target_id = 1, .hit_type = type}); }
    ScriptServer s;
};

TEST_F(ScriptHits, ACancelledHitLeavesHealthAsItWasForEveryone) {
    ASSERT_TRUE(s.run("nohit", R"(
        tessark.on('hit', function(e)
            last = e.shooter.name .. '>' .. e.target.name .. ' ' .. e.hit_type .. ' ' .. e.damage
            return false
        end)
        tessark.command{name = '/last', run = function(p) tessark.reply(p, last) end}
    )")) << s.error;
    hit(0);
    hit(1);  // a headshot that would kill at once
    EXPECT_EQ(t().player(1).hp, 100);
    EXPECT_TRUE(t().player(1).alive);
    // Both sides are checked, since a health or kill packet to either of them would show a hit
    // that did not count.
    for (uint8_t id : {0, 1}) {
        EXPECT_TRUE(t().received<pkt::SetHealth>(id).empty());
        EXPECT_TRUE(t().received<pkt::KillAction>(id).empty());
    }
    t().take_log();
    run_command_line(t().server, nullptr, "/last", true);
    // The second hit overwrote the first in the script's variable. The handler is told the full
    // damage of 100 although none of it is applied.
    EXPECT_NE(t().take_log().find("Shooter>Target head 100"), std::string::npos);
}

TEST_F(ScriptHits, AHandlerSetsTheDamage) {
    // Lua's // on integers rounds down and gives an integer, so 49 becomes 4 and not 4.9.
    ASSERT_TRUE(s.run("soft", "tessark.on('hit', function(e) e.damage = e.damage // 10 end)")) << s.error;
    hit(0);  // 49 becomes 4
    EXPECT_EQ(t().player(1).hp, 96);
    auto health = t().received<pkt::SetHealth>(1);
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].hp, 96);
    hit(1);  // the headshot is 100 and would kill; 10 does not
    EXPECT_EQ(t().player(1).hp, 86);
    EXPECT_TRUE(t().received<pkt::KillAction>(1).empty());
}

TEST_F(ScriptHits, KillsAreToldWithTheirKind) {
    ASSERT_TRUE(s.run("kills", R"(
        tessark.on('kill', function(e) tessark.log(e.killer.name, e.victim.name, e.kill_type, e.victim.deaths) end)
    )")) << s.error;
    t().take_log();
    hit(1);
    // The victim's deaths already read 1, so the event comes after the death is counted.
    EXPECT_NE(t().take_log().find("Script kills: Shooter\tTarget\theadshot\t1"), std::string::npos);
}

TEST_F(ScriptHits, ACancelledBlastHurtsNobody) {
    // The verdict is given for one victim at a time: false for id 1, the target, and true for
    // anyone else.
    ASSERT_TRUE(s.run("noblast", "tessark.on('blast', function(e) return e.victim.id ~= 1 end)")) << s.error;
    // The blast is two blocks from the target, close enough to hurt if the script allowed it.
    explode_grenade(t().server, t().player(0), {15.5f, 12.5f, 5.5f});
    EXPECT_EQ(t().player(1).hp, 100);
    EXPECT_TRUE(t().received<pkt::SetHealth>(1).empty());
}

TEST_F(ScriptHits, AHandlerThatKillsTheTargetCancelsTheHit) {
    // The handler changes the very player the hit is about and returns nothing. The server
    // therefore has to look at the target again after the event instead of relying on the checks
    // made before it.
    ASSERT_TRUE(s.run("slay", "tessark.on('hit', function(e) e.target:kill() end)")) << s.error;
    hit(0);
    EXPECT_FALSE(t().player(1).alive);
    // One death, from the script, and no damage on a dead player.
    EXPECT_EQ(t().received<pkt::KillAction>(0).size(), 1u);
    EXPECT_TRUE(t().received<pkt::SetHealth>(1).empty());
}

// There is no common SetUp, because the tests start at different points of a player's life: before
// the connection, before the join, while spawning or in the game.
class ScriptPlayers : public ::testing::Test {
  protected:
    TestServer& t() { return s.t; }
    ScriptServer s;
};

TEST_F(ScriptPlayers, ChatLinesMayBeChangedOrDropped) {
    t().add_player({.id = 0, .team = 0, .name = "Ann"});
    // Bob shares Ann's team, or he would not hear her team line.
    t().add_player({.id = 1, .team = 0, .name = "Bob"});
    ASSERT_TRUE(s.run("filter", R"(
        tessark.on('chat', function(e)
            if e.text:find('secret', 1, true) then return false end
            if e.team_only then e.text = '[team] ' .. e.text end
        end)
    )")) << s.error;
    t().deliver(on_chat_message, t().player(0), chat(0, 0, "a secret"));
    // Moves past the chat pace, so the second line is not held back for coming too soon.
    t().clock->advance_ns(SECOND);
    t().deliver(on_chat_message, t().player(0), chat(0, 1, "push left"));
    const auto heard = t().received<pkt::ChatMessage>(1);
    // One line heard means the dropped one never reached Bob.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].text.value, std::string("[team] push left") + '\0');
}

TEST_F(ScriptPlayers, AJoinMayBeMovedToTheOtherTeamOrRefused) {
    t().add_player({.id = 0, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    t().add_player({.id = 1, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    // The second value returned with false is the reason the player is told. The team is changed
    // by assigning to the event.
    ASSERT_TRUE(s.run("teams", R"(
        tessark.on('join', function(e)
            if e.name == 'Griefer' then return false, 'You are not welcome here' end
            e.team = 1
        end)
    )")) << s.error;
    pkt::JoinRequest ok;
    ok.team = 0;
    ok.name.value = "Ann";
    t().deliver(on_join_request, t().player(0), ok);
    EXPECT_EQ(t().player(0).team, 1u);
    EXPECT_EQ(t().player(0).state, STATE_SPAWNING);
    // Ann asked for team 0, but she has to be counted on the team the script chose.
    EXPECT_EQ(t().server.match.team_player_count, (std::array<uint8_t, 2>{0, 1}));

    pkt::JoinRequest bad = ok;
    bad.name.value = "Griefer";
    t().deliver(on_join_request, t().player(1), bad);
    EXPECT_EQ(t().player(1).team, TEAM_SPECTATOR);
    EXPECT_EQ(t().player(1).state, STATE_GAME_STATE_SENT);
    // A refused join must leave the counts as they were, or the team would look fuller than it is.
    EXPECT_EQ(t().server.match.team_player_count, (std::array<uint8_t, 2>{0, 1}));
    ASSERT_EQ(t().capture->disconnects.size(), 1u);
    EXPECT_EQ(t().capture->disconnects[0].reason, uint32_t(REASON_KICKED));
    const auto told = t().received<pkt::ChatMessage>(1);
    ASSERT_FALSE(told.empty());
    // The reason is the last message sent to the player before the disconnect.
    EXPECT_NE(told.back().text.value.find("You are not welcome here"), std::string::npos);
}

TEST_F(ScriptPlayers, AConnectionMayBeRefusedBeforeItHasARecord) {
    ASSERT_TRUE(s.run("gate", R"(
        tessark.on('connect', function(e) return e.id ~= 0, 'closed for ' .. e.ip end)
    )")) << s.error;
    t().take_log();
    ENetPeer* peer = t().spare_peer(0);
    peer->address.host = ENET_HOST_TO_NET_32(0x7f000001);
    handle_connect(t().server, peer, 3);
    // The refusal comes before a record is made, so there is nothing to undo and the count stays
    // at 0.
    EXPECT_EQ(t().server.players.count(), 0u);
    EXPECT_EQ(t().server.connected_count, 0);
    ASSERT_EQ(t().capture->disconnects.size(), 1u);
    EXPECT_TRUE(t().capture->disconnects[0].immediate);
    EXPECT_NE(t().take_log().find("Connection from 127.0.0.1 refused: closed for 127.0.0.1"), std::string::npos);
}

TEST_F(ScriptPlayers, SpawnAndLeaveAreToldAndHandlesGoStale) {
    Player& p = t().add_player({.id = 3, .state = STATE_SPAWNING, .team = 1, .name = "Cy"});
    t().make_flat_map(32, 32, 16, FLOOR);
    // The box spans x 4 to 6 for team 1, the same range the spawn handler tests for.
    t().server.match.spawn_box[1] = SpawnBox{{4, 4, 0}, {6, 6, 0}};
    // The spawn handler keeps its player handle in a global, so that /kept can look at it once the
    // player is gone.
    ASSERT_TRUE(s.run("life", R"(
        tessark.on('spawn', function(e) kept = e.player tessark.log('spawn', e.player.name, e.x >= 4 and e.x <= 6) end)
        tessark.on('leave', function(e) tessark.log('leave', e.player.name, e.player.valid) end)
        tessark.command{name = '/kept', run = function() tessark.log('kept', kept.valid, kept.id, kept.name) end}
    )")) << s.error;
    t().take_log();
    join_step(t().server, p, 0);
    handle_disconnect(t().server, t().peer(3));
    run_command_line(t().server, nullptr, "/kept", true);
    const std::string log = t().take_log();
    EXPECT_NE(log.find("Script life: spawn\tCy\ttrue"), std::string::npos) << log;
    // The handle is still valid inside the leave handler, so the event comes before the record is
    // cleared.
    EXPECT_NE(log.find("Script life: leave\tCy\ttrue"), std::string::npos) << log;
    // A stale handle stays usable: valid is false, the id is still 3 and the name reads nil,
    // without an error.
    EXPECT_NE(log.find("Script life: kept\tfalse\t3\tnil"), std::string::npos) << log;
}

TEST_F(ScriptPlayers, TimersRunOnTheGameTick) {
    ASSERT_TRUE(s.run("clock", R"(
        once, every = 0, 0
        tessark.after(1.5, function() once = once + 1 end)
        local id = tessark.every(1, function() every = every + 1 end)
        tessark.after(3.5, function() tessark.cancel(id) end)
        tessark.command{name = '/count', run = function() tessark.log(once, every) end}
    )")) << s.error;
    // Ten steps of half a second make 5 s, long enough to show that the one-shot timer does not
    // run again and the cancelled one stays quiet.
    for (int i = 0; i < 10; ++i) {
        t().clock->advance_ns(SECOND / 2);
        emit_tick(t().server);
    }
    t().take_log();
    run_command_line(t().server, nullptr, "/count", true);
    // every: at 1, 2 and 3 s, cancelled at 3.5 s.
    EXPECT_NE(t().take_log().find("Script clock: 1\t3"), std::string::npos);
}

TEST_F(ScriptPlayers, ATimerMayCancelItselfAndAFailingOneIsSwitchedOff) {
    // The callback reads the global id when it runs, after the assignment is done. On its second
    // run it cancels itself, so the first cancel gives true and the second false, as the timer is
    // already gone.
    ASSERT_TRUE(s.run("clock", R"(
        runs, id = 0, nil
        id = tessark.every(1, function()
            runs = runs + 1
            if runs == 2 then tessark.log('cancel', tessark.cancel(id), tessark.cancel(id)) end
        end)
        tessark.every(1, function() error('tick tock') end)
        tessark.command{name = '/runs', run = function() tessark.log('runs', runs) end}
    )")) << s.error;
    // Over six ticks the failing timer raises its error at 1, 2 and 3 s and is then switched off;
    // the other stops after 2 s.
    for (int i = 0; i < 6; ++i) {
        t().clock->advance_ns(SECOND);
        emit_tick(t().server);
    }
    run_command_line(t().server, nullptr, "/runs", true);
    const std::string log = t().take_log();
    EXPECT_NE(log.find("Script clock: cancel\ttrue\tfalse"), std::string::npos) << log;
    EXPECT_NE(log.find("Script clock: runs\t2"), std::string::npos) << log;
    EXPECT_NE(log.find("Script clock: a repeating timer disabled after repeated faults"), std::string::npos) << log;
    size_t faults = 0;
    // Searching on from at + 1 finds the next occurrence and not the same one again.
    for (size_t at = log.find("tick tock"); at != std::string::npos; at = log.find("tick tock", at + 1)) ++faults;
    EXPECT_EQ(faults, 3u);
    // Both timers must be removed, not just skipped, whether cancelled or switched off.
    EXPECT_EQ(s.host->scripts()[0]->timer_count(), 0u);
}

}  // namespace
