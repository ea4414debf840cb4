// Feeds arbitrary bytes to the per-map settings reader. Nothing may crash
// or throw, and bytes that hold no settings give exactly the defaults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet.h"
#include "world/map_settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    MapSettings s = map_settings_from_text(text, &error);
    if (!error.empty()) {
        const MapSettings defaults;
        if (s.team1_start != defaults.team1_start || s.team2_end != defaults.team2_end || s.fog != defaults.fog ||
            s.size != defaults.size)
            std::abort();
    }
    return 0;
}
