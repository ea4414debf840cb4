// Feeds arbitrary bytes to the config.json reader, the check of its keys and
// the settings lookups.
// Nothing may crash or throw; a loaded config keeps its documented bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json_bytes.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    nlohmann::ordered_json document = parse_config_text(text, &error);
    if (document.is_null() && error.empty() && text.find("null") == std::string::npos &&
        nlohmann::ordered_json::accept(text))
        std::abort();  // a valid document that is not null was lost
    if (document.is_null() && !error.empty()) (void)json_syntax_error_place(text);
    check_config(document, "config.json");
    std::optional<Config> config = load_config(document);
    if (config) {
        if (config->map_list.size() > MAX_CONFIG_LIST || config->welcome_messages.size() > MAX_CONFIG_LIST ||
            config->periodic_messages.size() > MAX_CONFIG_LIST)
            std::abort();
        for (const auto& m : config->welcome_messages)
            if (m.size() > MAX_CONFIG_MESSAGE) std::abort();
        for (const auto& m : config->periodic_messages)
            if (m.size() > MAX_CONFIG_MESSAGE) std::abort();
    }
    return 0;
}
