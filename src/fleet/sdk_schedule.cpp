#include "fleet/sdk_schedule.h"

#include <algorithm>

#include "fleet/labels.h"

namespace {

// Label values are letters, digits, '-', '_' and '.' (fleet/labels.h): no
// escaping is needed inside the JSON string.
SdkCall call_of(SdkCall::What what, const char* method, const char* path, std::string body) {
    SdkCall call;
    call.what = what;
    call.method = method;
    call.path = path;
    call.body = std::move(body);
    return call;
}

SdkCall post(SdkCall::What what, const char* path) { return call_of(what, "POST", path, "{}"); }

SdkCall label_call(SdkCall::What what, const char* key, std::string value) {
    SdkCall call =
        call_of(what, "PUT", "/metadata/label", std::string("{\"key\":\"") + key + "\",\"value\":\"" + value + "\"}");
    call.value = std::move(value);
    return call;
}

}  // namespace

SdkCall sdk_shutdown_call() { return post(SdkCall::What::Shutdown, "/shutdown"); }

std::optional<SdkCall> SdkSchedule::due(uint64_t now_ms, const FleetProgress& progress) const {
    if (now_ms < retry_at_ms_) return std::nullopt;
    // Nothing before the loop's first publication: the world is not loaded yet.
    if (progress.stamp == 0) return std::nullopt;
    if (!ready_) return post(SdkCall::What::Ready, "/ready");
    // A ping only for progress not yet pinged: a held loop stops them.
    if (progress.stamp != health_stamp_ && now_ms >= next_health_ms_) {
        SdkCall call = post(SdkCall::What::Health, "/health");
        call.stamp = progress.stamp;
        return call;
    }
    std::string players = std::to_string(progress.players);
    if (players != players_told_) return label_call(SdkCall::What::Players, PLAYERS_LABEL, std::move(players));
    std::string names = player_list_label(progress.names);
    if (names != names_told_) return label_call(SdkCall::What::PlayerNames, PLAYER_NAMES_LABEL, std::move(names));
    return std::nullopt;
}

SdkChange SdkSchedule::record(const SdkCall& call, bool ok, uint64_t now_ms) {
    // The progress a ping stood for is used up either way: a retry waits
    // for the loop to move again.
    if (call.what == SdkCall::What::Health) health_stamp_ = call.stamp;
    if (!ok) {
        ++failures_;
        const uint32_t doublings = std::min<uint32_t>(failures_ - 1, 16);
        retry_at_ms_ = now_ms + std::min(SDK_FIRST_RETRY_MS << doublings, SDK_LONGEST_RETRY_MS);
        const bool was_lost = lost_;
        lost_ = true;
        return was_lost ? SdkChange::None : SdkChange::Lost;
    }
    failures_ = 0;
    retry_at_ms_ = 0;
    switch (call.what) {
        case SdkCall::What::Ready:
            ready_ = true;
            break;
        case SdkCall::What::Health:
            next_health_ms_ = now_ms + SDK_HEALTH_PERIOD_MS;
            break;
        case SdkCall::What::Players:
            players_told_ = call.value;
            break;
        case SdkCall::What::PlayerNames:
            names_told_ = call.value;
            break;
        case SdkCall::What::Shutdown:
            break;
    }
    const bool was_lost = lost_;
    lost_ = false;
    return was_lost ? SdkChange::Back : SdkChange::None;
}
