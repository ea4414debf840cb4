// The server's Mersenne Twister: the published generation and tempering, with
// its own seeding (multiplier 6069) so that a seed gives the same sequence as
// every other server of this kind.
#include "core/server.h"
#include "world/world.h"

namespace {

constexpr uint32_t STATE_WORDS = 624;
constexpr uint32_t SHIFT_WORDS = 397;
constexpr uint32_t MATRIX_A = 0x9908B0DFu;
constexpr uint32_t UPPER_MASK = 0x80000000u;
constexpr uint32_t LOWER_MASK = 0x7FFFFFFFu;

void twist(std::array<uint32_t, 624>& mt) {
    for (uint32_t i = 0; i < STATE_WORDS; ++i) {
        uint32_t y = (mt[i] & UPPER_MASK) | (mt[(i + 1) % STATE_WORDS] & LOWER_MASK);
        mt[i] = mt[(i + SHIFT_WORDS) % STATE_WORDS] ^ (y >> 1) ^ ((y & 1u) ? MATRIX_A : 0u);
    }
}

}  // namespace

void rng_seed(Server& server, uint32_t seed) {
    auto& mt = server.rng.state;
    mt[0] = seed;
    for (uint32_t i = 1; i < STATE_WORDS; ++i) mt[i] = mt[i - 1] * 6069u;
    server.rng.index = STATE_WORDS;
}

uint32_t rng_next(Server& server) {
    if (server.rng.index >= STATE_WORDS) {
        twist(server.rng.state);
        server.rng.index = 0;
    }
    uint32_t y = server.rng.state[server.rng.index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}
