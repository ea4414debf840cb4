// The player reset in its three forms: what every form restores, and what
// each one keeps (state, roles, grenades in flight, the other timers).
#include <gtest/gtest.h>

#include "fixture.h"
#include "game/player_reset.h"

namespace {

// A player whose every field the reset looks at is away from its start value.
Player& worn_player(TestServer& ts) {
    // Team, name and position are worn through the initialiser, not by the assignments below;
    // after a reset they must read TEAM_SPECTATOR, an empty name and the origin.
    Player& p = ts.add_player({.id = 2, .state = STATE_READY, .team = 1, .name = "Deuce", .position = {5, 6, 7}});
    // Neither STATE_LEFT nor the state the player was added with, so a form that keeps the state
    // can be told from one that sets it.
    p.state = STATE_WAITING_RESPAWN;
    p.permissions = 1u << ROLE_ADMIN;
    // One entry in each list: every form must empty map_chunks, while live_grenades keeps its
    // entry on Leave alone.
    p.live_grenades.push_back(Grenade{});
    p.map_chunks.push_back(MapChunk{});
    // A marker, not a real role name. It survives Leave and Rejoin, and New overwrites it with
    // "manager".
    p.roles[0].name = "stale";
    p.ups = 10;
    p.input_byte = 0xFF;
    p.eye = p.velocity = {1, 1, 1};
    // Three equal vectors that match no default axis, so an axis the reset skipped, or filled from
    // the wrong default, shows up.
    p.forward = p.strafe = p.height = {0.5f, 0.5f, 0};
    p.can_kill = 0;
    // Set to 1 while can_kill and can_build are 0, because the start values run the other way: 1,
    // 0 and 1.
    p.can_team_kill = 1;
    p.can_build = 0;
    p.muted = 1;
    p.has_intel = 1;
    p.hp = 3;
    p.grenades = 0;
    p.blocks = 1;
    p.client_id = 'o';
    p.client_version_major = p.client_version_minor = p.client_version_revision = 9;
    p.periodic_index = 4;
    p.welcomed = p.reloading = p.reload_cancelled = p.reported_to_master = 1;
    p.up = p.down = p.left = p.right = p.jump = p.crouch = p.sneak = p.sprint = 1;
    p.primary_fire = p.secondary_fire = 1;
    p.last_capture_time = p.last_restock_time = 50;
    p.last_melee_ns = p.last_grenade_ns = p.last_shot_ns = p.last_base_check_ns = 60;
    p.last_spade_hit_ns = p.last_build_ns = p.last_spade_dig_ns = 70;
    p.last_climb = 2.5f;
    p.invisible = 1;
    p.kills = p.deaths = 8;
    p.client_os = "Linux";
    // Timers the reset leaves alone.
    p.death_time = 11;
    // These values must come through unchanged, so they are not zero: a timer cleared by mistake
    // would lower the sums checked after the reset.
    p.last_chat_ns = p.spam_window_start_ns = p.last_gun_dig_ns = p.reload_start_ns = 12;
    p.last_periodic_ns = p.last_world_update_ns = p.spade_secondary_ns = 13;
    return p;
}

}  // namespace

// Runs one worn player through each form. The table holds what differs between the forms; the
// expectations after it are common to all three.
TEST(PlayerReset, EveryFormRestoresTheStartValuesAndKeepsTheOtherTimers) {
    struct Case {
        ResetForm form;
        const char* name;
        uint32_t state;
        uint64_t permissions;
        size_t grenades_in_flight;
        // True where the reset writes the role table itself, false where the "stale" marker has to
        // survive.
        bool roles_filled;
    };
    const Case cases[] = {
        {ResetForm::New, "new", STATE_LEFT, 0, 0, true},
        // A left player's record stays while its grenades still fly.
        {ResetForm::Leave, "leave", STATE_LEFT, 0, 1, false},
        // Every player at a world reset keeps its state and roles.
        {ResetForm::Rejoin, "rejoin", STATE_WAITING_RESPAWN, 1u << ROLE_ADMIN, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new server and player for each row, since a reset changes the record and would leave
        // nothing worn for the next form.
        TestServer ts;
        Player& p = worn_player(ts);
        // No place or axes are passed, so the defaults apply: the origin for position, eye and
        // velocity, and the unit x, y and z axes for forward, strafe and height.
        reset_player(ts.server, p, k.form);

        EXPECT_EQ(p.state, k.state);
        EXPECT_EQ(p.permissions, k.permissions);
        EXPECT_EQ(p.live_grenades.size(), k.grenades_in_flight);
        EXPECT_EQ(p.roles[0].name, k.roles_filled ? "manager" : "stale");
        if (k.roles_filled) {
            // Compares addresses: the role points at the config's own password and holds no copy,
            // so the config has to outlive the role table.
            EXPECT_EQ(p.roles[0].password, &ts.server.config.manager_password);
            EXPECT_EQ(p.roles[4].name, "trusted");
            EXPECT_EQ(p.roles[4].bit, ROLE_TRUSTED);
        }

        EXPECT_TRUE(p.map_chunks.empty());
        EXPECT_EQ(p.ups, 60);
        EXPECT_EQ(p.input_byte, 0);
        EXPECT_EQ(p.position, (Vector3f{0, 0, 0}));
        EXPECT_EQ(p.eye, (Vector3f{0, 0, 0}));
        EXPECT_EQ(p.velocity, (Vector3f{0, 0, 0}));
        EXPECT_EQ(p.forward, (Vector3f{1, 0, 0}));
        EXPECT_EQ(p.strafe, (Vector3f{0, 1, 0}));
        EXPECT_EQ(p.height, (Vector3f{0, 0, 1}));
        EXPECT_EQ(p.can_kill, 1);
        EXPECT_EQ(p.can_team_kill, 0);
        EXPECT_EQ(p.can_build, 1);
        EXPECT_EQ(p.muted, 0);
        EXPECT_EQ(p.team, TEAM_SPECTATOR);
        EXPECT_EQ(p.has_intel, 0);
        EXPECT_EQ(p.hp, 100);
        EXPECT_EQ(p.grenades, 3);
        EXPECT_EQ(p.blocks, 50);
        EXPECT_EQ(p.client_id, ' ');
        // Worn fields are positive, so one that the reset skipped lifts the sum above 0. With all
        // three versions missed it would be 9 + 9 + 9 = 27.
        EXPECT_EQ(p.client_version_major + p.client_version_minor + p.client_version_revision, 0);
        EXPECT_EQ(p.periodic_index + p.welcomed + p.reloading + p.reload_cancelled + p.reported_to_master, 0);
        EXPECT_EQ(p.up + p.down + p.left + p.right + p.jump + p.crouch + p.sneak + p.sprint, 0);
        EXPECT_EQ(p.primary_fire + p.secondary_fire, 0);
        EXPECT_EQ(p.last_capture_time + p.last_restock_time, 0);
        EXPECT_EQ(p.last_melee_ns + p.last_grenade_ns + p.last_shot_ns + p.last_base_check_ns, 0u);
        EXPECT_EQ(p.last_spade_hit_ns + p.last_build_ns + p.last_spade_dig_ns, 0u);
        EXPECT_EQ(p.last_climb, 0.0f);
        EXPECT_EQ(p.invisible, 0);
        EXPECT_EQ(p.kills + p.deaths, 0u);
        EXPECT_EQ(p.name, "");
        EXPECT_EQ(p.client_os, "");

        EXPECT_EQ(p.death_time, 11);
        // Four timers of 12 make 48; if the reset cleared just one of them, the sum would drop to
        // 36.
        EXPECT_EQ(p.last_chat_ns + p.spam_window_start_ns + p.last_gun_dig_ns + p.reload_start_ns, 4 * 12u);
        EXPECT_EQ(p.last_periodic_ns + p.last_world_update_ns + p.spade_secondary_ns, 3 * 13u);
    }
}

// Whatever no step of the reset names belongs to the caller: the weapon and
// its ammunition, the colour, life and respawn, the queued block changes, the
// address and the rest keep their values in every form.
TEST(PlayerReset, FieldsNoStepNamesAreLeftAlone) {
    // What the caller owns must survive New as well as the milder forms, so each form gets a fully
    // prepared player of its own.
    for (ResetForm form : {ResetForm::New, ResetForm::Leave, ResetForm::Rejoin}) {
        SCOPED_TRACE(int(form));
        TestServer ts;
        Player& p = worn_player(ts);
        // worn_player leaves the fields from here on alone, so they are given distinctive values
        // just before the reset.
        p.weapon = 2;
        p.tool = 3;
        p.clip_size = 6;
        p.reserve_size = 48;
        p.clip_ammo = 4;
        p.reserve_ammo = 20;
        p.hits_allowed = 8;
        p.color = Color{9, 8, 7};
        p.alive = 1;
        p.respawn_delay = 5;
        p.admin_muted = 1;
        p.spam_count = 3;
        p.airborne = p.wade = 1;
        p.line_start = {3, 3, 3};
        p.last_shot_forward = {0, 1, 0};
        p.ip_prefix = 24;
        // A single queued change is enough: a reset that cleared the list would bring its size
        // from 1 to 0.
        p.pending_blocks.push_back(PendingBlock{.kind = 1, .player_id = 2});
        // The connection's rate limits and warning budget.
        p.packet_rates[5].full_at_ns = 15;
        p.packets_in.full_at_ns = 16;
        p.rate_limited = 1;
        p.warnings = WarningBudget{.window_start_ns = 17, .shown = 2, .held = 1};
        // The fixture chooses the peer, so its pointer is saved before the reset and compared
        // afterwards.
        ENetPeer* peer = p.peer;

        reset_player(ts.server, p, form);

        EXPECT_EQ(p.weapon, 2u);
        EXPECT_EQ(p.tool, 3u);
        EXPECT_EQ(p.clip_size + p.reserve_size, 54u);
        EXPECT_EQ(p.clip_ammo, 4);
        EXPECT_EQ(p.reserve_ammo, 20);
        EXPECT_EQ(p.hits_allowed, 8);
        EXPECT_EQ(p.color, (Color{9, 8, 7}));
        EXPECT_EQ(p.alive, 1);
        EXPECT_EQ(p.respawn_delay, 5);
        EXPECT_EQ(p.admin_muted, 1);
        EXPECT_EQ(p.spam_count, 3);
        EXPECT_EQ(p.airborne + p.wade, 2);
        EXPECT_EQ(p.line_start, (Vector3f{3, 3, 3}));
        EXPECT_EQ(p.last_shot_forward, (Vector3f{0, 1, 0}));
        // This address was not set in the test; it is the loopback address the player already had
        // from the fixture.
        EXPECT_EQ(p.ip, (std::array<uint8_t, 4>{127, 0, 0, 1}));
        EXPECT_EQ(p.ip_prefix, 24);
        EXPECT_EQ(p.pending_blocks.size(), 1u);
        EXPECT_EQ(p.packet_rates[5].full_at_ns, 15u);
        EXPECT_EQ(p.packets_in.full_at_ns, 16u);
        EXPECT_EQ(p.rate_limited, 1);
        // 17 + 2 + 1 = 20 holds only while the window start and both counts are kept.
        EXPECT_EQ(p.warnings.window_start_ns + p.warnings.shown + p.warnings.held, 17u + 2 + 1);
        EXPECT_EQ(p.id, 2);
        EXPECT_EQ(p.peer, peer);
    }
}

// The log calls a record Limbo until its client gives a name, yet a reset
// leaves no name at all: the connection names it Limbo again itself.
TEST(PlayerReset, AFreshRecordIsLimboAndAResetClearsTheName) {
    TestServer ts;
    // Built directly, not through add_player, so the name seen first is the record's own default.
    auto p = std::make_unique<Player>();
    EXPECT_EQ(p->name, "Limbo");
    reset_player(ts.server, *p, ResetForm::New);
    EXPECT_EQ(p->name, "");
}

// Callers may pass a place and three axes after the form, and these then replace the defaults the
// other tests rely on.
TEST(PlayerReset, TakesThePlaceAndAxesItIsGiven) {
    TestServer ts;
    Player& p = worn_player(ts);
    // The arguments run place, forward, strafe, height. All four differ from each other and from
    // the defaults, so a swapped pair would fail.
    reset_player(ts.server, p, ResetForm::Rejoin, {1, 2, 3}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1});
    EXPECT_EQ(p.position, (Vector3f{1, 2, 3}));
    // The one place argument fills position, eye and velocity alike, so a place other than the
    // origin also gives a velocity other than zero.
    EXPECT_EQ(p.eye, (Vector3f{1, 2, 3}));
    EXPECT_EQ(p.velocity, (Vector3f{1, 2, 3}));
    EXPECT_EQ(p.forward, (Vector3f{0, 1, 0}));
    EXPECT_EQ(p.strafe, (Vector3f{-1, 0, 0}));
    EXPECT_EQ(p.height, (Vector3f{0, 0, -1}));
}
