/*
 * Decides whether a password guess may be made now, from failures kept per connection slot and per
 * address. The caller runs ask before a guess and failed after a wrong one; ask itself counts no
 * failures. Times are nanoseconds given by the caller and subtracted unsigned, so they must not
 * run backwards.
 */
#include "commands/login_limit.h"

#include <algorithm>

namespace {

constexpr uint64_t NS_PER_S = 1'000'000'000ull;

// When the next guess may come after these failures (0: at once).
uint64_t held_until(const auto& failures) {
    if (failures.count < LOGIN_FREE_FAILURES) return 0;
    const uint32_t doublings = failures.count - (LOGIN_FREE_FAILURES - 1);
    // The third failure gives doublings 1, so 2 s; the seventh gives 32 s. From the eighth on the
    // cap applies, and testing for that first also keeps a large count from shifting by 64 or
    // more, which is undefined.
    const uint64_t delay_s = doublings >= 6 ? LOGIN_DELAY_CAP_S : std::min(uint64_t(1) << doublings, LOGIN_DELAY_CAP_S);
    return failures.last_ns + delay_s * NS_PER_S;
}

// Rounds up, so 1.2 s is told as 2. then_ns must be later than now_ns, or the subtraction wraps.
uint64_t whole_seconds_until(uint64_t then_ns, uint64_t now_ns) {
    return std::max<uint64_t>(1, (then_ns - now_ns + NS_PER_S - 1) / NS_PER_S);
}

}  // namespace

// A slot's record starts afresh when peer or connect_id differs, so a new player does not inherit
// failures.
LoginLimits::Connection& LoginLimits::connection(const LoginCaller& caller) {
    Connection& c = connections_[caller.slot % MAX_PLAYERS];
    if (c.peer != caller.peer || c.connect_id != caller.connect_id) c = Connection{caller.peer, caller.connect_id, {}};
    return c;
}

void LoginLimits::forget_old(uint64_t now_ns) {
    std::erase_if(addresses_, [&](const auto& item) {
        const Address& a = item.second;
        return now_ns >= a.locked_until_ns && now_ns - a.failures.last_ns >= LOGIN_FORGET_S * NS_PER_S;
    });
}

// Evicts a record only when the table is full and forgetting freed nothing.
LoginLimits::Address& LoginLimits::address(uint32_t address, uint64_t now_ns) {
    auto it = addresses_.find(address);
    if (it != addresses_.end()) return it->second;
    if (addresses_.size() >= LOGIN_ADDRESSES) forget_old(now_ns);
    if (addresses_.size() >= LOGIN_ADDRESSES) {
        auto oldest = std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
            return a.second.failures.last_ns < b.second.failures.last_ns;
        });
        addresses_.erase(oldest);
    }
    return addresses_[address];
}

LoginDecision LoginLimits::ask(const LoginCaller& caller, uint64_t now_ns) {
    Connection& own = connection(caller);
    const uint64_t own_until = held_until(own.failures);
    uint64_t address_until = 0;
    auto it = addresses_.find(caller.address);
    if (it != addresses_.end()) {
        Address& a = it->second;
        if (now_ns >= a.locked_until_ns && now_ns - a.failures.last_ns >= LOGIN_FORGET_S * NS_PER_S) {
            addresses_.erase(it);
            it = addresses_.end();
        } else {
            address_until = std::max(held_until(a.failures), a.locked_until_ns);
        }
    }
    if (now_ns < own_until)
        return LoginDecision{false, whole_seconds_until(std::max(own_until, address_until), now_ns)};
    if (now_ns >= address_until) return LoginDecision{};
    // The iterator is valid here: without a record address_until is 0 and the line above has
    // returned.
    Address& a = it->second;
    const bool may_be_vouched = own.failures.count == 0 && caller.in_game;
    if (may_be_vouched && now_ns >= a.next_vouched_ns) {
        a.next_vouched_ns = now_ns + LOGIN_VOUCHED_INTERVAL_S * NS_PER_S;
        return LoginDecision{};
    }
    const uint64_t next = may_be_vouched ? std::min(address_until, a.next_vouched_ns) : address_until;
    return LoginDecision{false, whole_seconds_until(next, now_ns)};
}

bool LoginLimits::failed(const LoginCaller& caller, uint64_t now_ns) {
    Connection& own = connection(caller);
    own.failures.count++;
    own.failures.last_ns = now_ns;
    Address& a = address(caller.address, now_ns);
    a.failures.count++;
    a.failures.last_ns = now_ns;
    if (a.failures.count < LOGIN_LOCKOUT_FAILURES) return false;
    // Read before the lock is moved on, so a failure during a lock extends it but returns false.
    const bool starts = now_ns >= a.locked_until_ns;
    a.locked_until_ns = now_ns + LOGIN_LOCKOUT_S * NS_PER_S;
    return starts;
}
