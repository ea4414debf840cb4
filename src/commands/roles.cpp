#include "commands/roles.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "commands/login_limit.h"
#include "core/command.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"

namespace {

// Guesses arrive in chat lines of at most 2048 bytes; comparing at least this
// many bytes every time keeps the time of a comparison the same for every
// password and guess up to that size.
constexpr size_t SECRET_COMPARE_SPAN = 4096;

// Equal texts, compared so that the time taken depends on neither their
// content nor (up to SECRET_COMPARE_SPAN) their lengths: no early exit, and
// the lengths are folded into the result instead of being checked first.
bool same_secret(std::string_view a, std::string_view b) {
    const size_t span = std::max({a.size(), b.size(), SECRET_COMPARE_SPAN});
    size_t difference = a.size() ^ b.size();
    for (size_t i = 0; i < span; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= size_t(x ^ y);
    }
    // Keeps the compiler from turning the loop into an early-exit comparison.
    volatile size_t settled = difference;
    return settled == 0;
}

void refuse_console() { send_console_reply("You cannot use this command from console"); }

LoginCaller login_caller(const Player& player) {
    LoginCaller caller;
    caller.address = (uint32_t(player.ip[0]) << 24) | (uint32_t(player.ip[1]) << 16) | (uint32_t(player.ip[2]) << 8) |
                     uint32_t(player.ip[3]);
    caller.slot = player.id;
    caller.peer = player.peer;
    caller.connect_id = player.peer ? player.peer->connectID : 0;
    caller.in_game = player.in_game();
    return caller;
}

}  // namespace

void cmd_login(Server& server, CommandCall& call) {
    if (call.from_console || !call.player) {
        refuse_console();
        return;
    }
    Player& player = *call.player;
    if (player.permissions != 0) {
        send_reply(server, &player, false, "You are already logged in");
        return;
    }
    if (call.argc != 3) {
        send_reply(server, &player, false, "Incorrect number of arguments to login");
        return;
    }
    std::string role_name = call.argv[1];
    for (char& c : role_name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const Role* role = nullptr;
    for (const Role& r : player.roles)
        if (r.name == role_name) {
            role = &r;
            break;
        }
    if (!role) {
        send_reply(server, &player, false, "Invalid role");
        return;
    }
    // Guesses are limited per address and per connection (commands/login_limit.h).
    const LoginCaller caller = login_caller(player);
    const LoginDecision decision = server.logins.ask(caller, server.now_ns());
    if (!decision.allowed) {
        send_reply(server, &player, false, "Too many failed logins, try again in %llu s",
                   static_cast<unsigned long long>(decision.wait_s));
        return;
    }
    // Read at this moment, never copied. An empty password locks the role.
    const std::string_view configured = role->password ? std::string_view(*role->password) : std::string_view();
    const bool matches = same_secret(configured, call.argv[2]);
    if (configured.empty() || !matches) {
        if (server.logins.failed(caller, server.now_ns()))
            log_warning("Logins from %s are refused for %llu minutes after %u wrong passwords",
                        address_text(player).c_str(), static_cast<unsigned long long>(LOGIN_LOCKOUT_S / 60),
                        LOGIN_LOCKOUT_FAILURES);
        send_reply(server, &player, false, "Wrong password");
        return;
    }
    player.permissions |= uint64_t(1) << role->bit;
    send_reply(server, &player, false, "You logged in as %s", role->name.c_str());
}

void cmd_logout(Server& server, CommandCall& call) {
    if (call.from_console || !call.player) {
        refuse_console();
        return;
    }
    call.player->permissions = 0;
    send_reply(server, call.player, false, "You logged out");
}
