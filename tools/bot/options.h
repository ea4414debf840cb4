// What the operator asks of tessark-bot, read from its command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a playing bot may do next, drawn by weight from the mix.
enum class Action : uint8_t { Walk, Turn, Build, Dig, Shoot, Grenade, Chat, Team, Rejoin };
constexpr size_t ACTION_COUNT = 9;
// The names the mix uses, in Action order.
constexpr std::array<const char*, ACTION_COUNT> ACTION_NAMES = {"walk",    "turn", "build", "dig",   "shoot",
                                                                "grenade", "chat", "team",  "rejoin"};

using Mix = std::array<double, ACTION_COUNT>;

constexpr int MAX_BOTS = 64;  // more than the server's 32 slots, to see its refusals
constexpr double MAX_SECONDS = 3600.0;
constexpr double MAX_REPORT_RATE = 240.0;

struct BotOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 32887;
    int bots = 8;
    double seconds = 30.0;
    // Walking and turning most, building, digging and shooting often, the
    // rest now and then.
    Mix mix = {4, 3, 2, 2, 2, 1, 1, 0.2, 0.1};
    // One more bot every this many seconds, 0 for none.
    double join_every = 0.0;
    // WorldUpdate gaps of the first seconds are left out, so the first wave
    // of joins does not hide what comes after it.
    double warmup = 0.0;
    // Position and orientation reports a second, as a real client sends them
    // (it reports every frame); 0 for a position alone every 250 ms.
    double report_rate = 0.0;
    std::string json_path;
    bool quiet = false;
    uint32_t seed = 1;
    // The world the server sends: the protocol does not carry its size.
    uint16_t map_x = 512, map_y = 512, map_z = 64;
};

struct ParsedOptions {
    std::optional<BotOptions> options;  // empty on --help or an error
    bool help = false;
    std::string error;
};

ParsedOptions parse_options(const std::vector<std::string>& args);
// "walk=1,turn=0.5": the named actions get the weights, every other one 0;
// "none" gives all 0 (bots that only join and watch).
std::optional<Mix> parse_mix(const std::string& text, std::string& error);
std::string mix_text(const Mix& mix);
std::string usage_text();
