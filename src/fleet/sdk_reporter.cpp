/*
 * Makes the calls the schedule asks for and hands each outcome back to it, which settles both what
 * is due next and whether the change deserves a log line. The shutdown call goes past the
 * schedule: it is sent whatever the retry wait, and its outcome is not recorded. Nothing here
 * locks, so step() and report_shutdown() must not run at the same time.
 */
#include "fleet/sdk_reporter.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fleet/http_client.h"
#include "log/log.h"

namespace {

std::string reason_of(const HttpReply& reply) {
    return reply.status != 0 ? "status " + std::to_string(reply.status) : reply.error;
}

}  // namespace

uint16_t sdk_port(const char* text) {
    if (!text) return SDK_DEFAULT_PORT;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    // The end test refuses "80x", the first-byte test refuses an empty text, and errno catches a
    // number too large for a long. Leading blanks and a plus sign pass, as strtol skips them.
    if (*text != '\0' && *end == '\0' && errno == 0 && port >= 1 && port <= 65535) return uint16_t(port);
    log_warning("%s is not a port number, using %u", SDK_PORT_VARIABLE, unsigned(SDK_DEFAULT_PORT));
    return SDK_DEFAULT_PORT;
}

bool SdkReporter::make(const SdkCall& call, uint64_t now_ms) {
    const HttpReply reply = http_loopback_request(port_, call.method, call.path, call.body, timeout_);
    switch (schedule_.record(call, reply.ok(), now_ms)) {
        case SdkChange::Lost:
            log_warning("Game-server SDK at 127.0.0.1:%u not answering (%s), retrying", unsigned(port_),
                        reason_of(reply).c_str());
            break;
        case SdkChange::Back:
            log_status("Game-server SDK at 127.0.0.1:%u answering again", unsigned(port_));
            break;
        case SdkChange::None:
            break;
    }
    // Logged once: after this success the schedule does not offer Ready again.
    if (reply.ok() && call.what == SdkCall::What::Ready) log_status("Reported ready to the game-server SDK");
    return reply.ok();
}

size_t SdkReporter::step(uint64_t now_ms, const FleetProgress& progress) {
    size_t made = 0;
    while (made < SDK_CALLS_PER_STEP) {
        // Asked again after each recorded call, so a first step that succeeds makes four: ready,
        // health, player count and names.
        std::optional<SdkCall> call = schedule_.due(now_ms, progress);
        if (!call) break;
        ++made;
        // The failure has set a retry time later than now_ms, so nothing more could be due in this
        // step.
        if (!make(*call, now_ms)) break;
    }
    return made;
}

void SdkReporter::report_shutdown() {
    const bool lost = schedule_.lost();
    const SdkCall call = sdk_shutdown_call();
    const HttpReply reply = http_loopback_request(port_, call.method, call.path, call.body, timeout_);
    // Already said to be away: no second line for the same absence.
    if (!reply.ok() && !lost)
        log_warning("Game-server SDK at 127.0.0.1:%u did not take the shutdown (%s)", unsigned(port_),
                    reason_of(reply).c_str());
}
