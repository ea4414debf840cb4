// How often /login may guess a password. Failed guesses are counted per
// address, in a bounded table that outlives the connections (a reconnect
// starts nothing afresh), and per connection:
//   - the first LOGIN_FREE_FAILURES failures cost nothing; after the f-th
//     (f >= 3) the next guess waits 2^(f-2) seconds (2, 4, 8 ...), at most
//     LOGIN_DELAY_CAP_S;
//   - the LOGIN_LOCKOUT_FAILURES-th failure locks the address out for
//     LOGIN_LOCKOUT_S, and every further one starts that time again;
//   - an address is forgotten LOGIN_FORGET_S after its last failure.
// A player in the game whose own connection has not failed is vouched for
// while its address waits or is locked: one such guess per address every
// LOGIN_VOUCHED_INTERVAL_S. So a second player behind the same address can
// still log in, while a loop that reconnects for each guess gains at most
// that one guess a minute (and none without joining the game).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "core/types.h"

constexpr uint32_t LOGIN_FREE_FAILURES = 3;
constexpr uint32_t LOGIN_LOCKOUT_FAILURES = 10;
constexpr uint64_t LOGIN_DELAY_CAP_S = 60;
constexpr uint64_t LOGIN_LOCKOUT_S = 15 * 60;
constexpr uint64_t LOGIN_FORGET_S = 15 * 60;
constexpr uint64_t LOGIN_VOUCHED_INTERVAL_S = 60;
// Addresses remembered at once; when full, the one that failed longest ago goes.
constexpr size_t LOGIN_ADDRESSES = 1024;

// The connection that asks: its address, its slot, and what tells it from a
// later connection in the same slot.
struct LoginCaller {
    uint32_t address = 0;  // first octet most significant
    uint8_t slot = 0;      // the player id
    const void* peer = nullptr;
    uint32_t connect_id = 0;
    bool in_game = false;
};

struct LoginDecision {
    bool allowed = true;
    uint64_t wait_s = 0;  // when refused: whole seconds until the next guess may come
};

class LoginLimits {
  public:
    // Whether the caller may guess now (a guess vouched for is taken from the
    // address's allowance here).
    LoginDecision ask(const LoginCaller& caller, uint64_t now_ns);
    // Counts a wrong guess; true when it locks the address out (it was not).
    bool failed(const LoginCaller& caller, uint64_t now_ns);
    size_t addresses_known() const { return addresses_.size(); }

  private:
    struct Failures {
        uint32_t count = 0;
        uint64_t last_ns = 0;
    };
    struct Address {
        Failures failures;
        uint64_t locked_until_ns = 0;
        uint64_t next_vouched_ns = 0;
    };
    struct Connection {
        const void* peer = nullptr;
        uint32_t connect_id = 0;
        Failures failures;
    };

    Connection& connection(const LoginCaller& caller);
    Address& address(uint32_t address, uint64_t now_ns);
    void forget_old(uint64_t now_ns);

    std::unordered_map<uint32_t, Address> addresses_;
    std::array<Connection, MAX_PLAYERS> connections_{};
};
