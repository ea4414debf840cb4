/*
 * Caps the warning lines each player can cause, using a window that opens with a warning rather
 * than on a clock tick. Lines over the cap only raise held, which is reported and zeroed by the
 * next warning after the window, by the periodic step or by the flush, whichever comes first.
 */
#include "log/client_warnings.h"

#include <cstdarg>

#include "core/server.h"

namespace {

void report_held(Player& player) {
    WarningBudget& budget = player.warnings;
    if (budget.held == 0) return;
    log_warning("Player %s (#%hhu) caused %u more warnings within a second; not shown", player.name.c_str(), player.id,
                budget.held);
    budget.held = 0;
}

// True when the second that began at window_start is over (or the clock was set back).
bool window_over(const WarningBudget& budget, uint64_t now) {
    return now < budget.window_start_ns || now - budget.window_start_ns >= CLIENT_WARNING_WINDOW_NS;
}

}  // namespace

void log_client_warning(Server& server, Player& player, const char* format, ...) {
    const uint64_t now = server.now_ns();
    WarningBudget& budget = player.warnings;
    if (window_over(budget, now)) {
        // Reported before the new line, so the count follows the lines it belongs to.
        report_held(player);
        budget.window_start_ns = now;
        budget.shown = 0;
    }
    if (budget.shown >= CLIENT_WARNINGS_PER_SECOND) {
        // Of 25 warnings in one window, 10 are printed and 15 are counted here.
        ++budget.held;
        return;
    }
    ++budget.shown;
    va_list args;
    va_start(args, format);
    log_vprint(format, args);
    va_end(args);
}

void client_warnings_step(Server& server, Player& player) {
    if (player.warnings.held != 0 && window_over(player.warnings, server.now_ns())) report_held(player);
}

uint64_t client_warnings_next_due_ns(const Player& player, uint64_t now) {
    if (player.warnings.held == 0) return UINT64_MAX;
    // An overdue report is due now, not at a time already past.
    return window_over(player.warnings, now) ? now : player.warnings.window_start_ns + CLIENT_WARNING_WINDOW_NS;
}

void client_warnings_flush(Player& player) { report_held(player); }
