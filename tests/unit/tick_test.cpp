#include <gtest/gtest.h>

#include "fixture.h"
#include "game/tick.h"

// The weapon step runs for players in the game only; its hit allowance is
// what shows that it ran.
TEST(GameTick, WeaponStepForPlayersInStatesFiveToSeven) {
    TestServer t;
    for (uint8_t id = 1; id < 8; ++id) {
        Player& p = t.add_player({.id = id, .state = id, .team = 0});
        p.weapon = 0;
        p.hits_allowed = 0;
    }
    t.clock->advance_s(10);
    game_tick(t.server);
    for (uint8_t id = 1; id < 8; ++id) EXPECT_EQ(t.player(id).hits_allowed, id >= 5 ? 1 : 0) << int(id);
}
