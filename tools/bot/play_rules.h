// The fixed numbers of play that both halves of a bot use: key, tool and
// fire bits of the protocol, the rifle the bots carry, and the pace each
// action keeps so the server's rate and spam rules never refuse it.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bot.h"

namespace bot_rules {

using namespace std::chrono_literals;

constexpr uint8_t KEY_UP = 1, KEY_DOWN = 2, KEY_LEFT = 4, KEY_RIGHT = 8, KEY_JUMP = 16, KEY_SPRINT = 128;
constexpr uint8_t TOOL_SPADE = 0, TOOL_BLOCK = 1, TOOL_GUN = 2, TOOL_GRENADE = 3;
constexpr uint8_t FIRE_PRIMARY = 1, FIRE_SECONDARY = 2;
constexpr uint8_t RIFLE = 0, RIFLE_CLIP = 10, RIFLE_RESERVE = 50;

// How long the server has to answer a connect, and to get a bot from the
// connect into the game, before the bot gives up.
constexpr auto CONNECT_WAIT = 5s;
constexpr auto JOIN_WAIT = 60s;
// A graceful leave waits this long for the server to confirm.
constexpr auto LEAVE_WAIT = 2s;
constexpr auto REJOIN_PAUSE = 500ms;
constexpr auto MIN_SESSION_BEFORE_REJOIN = 2s;
// Position reports this often keep the server's simulation and the bot's
// within a step or two of each other.
constexpr auto REPORT_EVERY = 250ms;
constexpr auto CHAT_GAP = 2500ms;  // well clear of the server's pace and spam rules
constexpr auto TEAM_CHANGE_GAP = 10s;
constexpr auto GRENADE_GAP = 600ms;
constexpr auto GRENADE_AFTER_SPADE = 1100ms;
constexpr float ENEMY_RANGE = 100.0f;

inline const char* const PHRASES[] = {"hello", "going left", "cover me", "building here", "nice one", "regroup"};

inline double ms(Bot::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline bool older_than(Bot::Time then, Bot::Time now, Bot::Clock::duration gap) { return now - then > gap; }

inline Vector3f direction(float yaw, float pitch) {
    return Vector3f{std::cos(pitch) * std::cos(yaw), std::cos(pitch) * std::sin(yaw), std::sin(pitch)};
}

}  // namespace bot_rules
