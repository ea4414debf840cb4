// The match as the recorded packets tell it, one packet at a time: who is in
// it (names, teams, weapons, colours, where the world updates show them), the
// score, and the world with every block change applied by the clients' own
// rules, in the colour of the player the change names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types.h"
#include "world/floating.h"
#include "world/map.h"

// Ids a world update has entries for.
constexpr size_t REPLAY_PLAYER_IDS = 32;

struct SeenPlayer {
    bool present = false;  // announced and not gone
    std::string name;
    uint8_t team = TEAM_SPECTATOR;
    uint8_t weapon = 0;
    uint32_t color = 0;  // 0xRRGGBB, as a new player's record starts
    // Where the newest world update that showed the player put it.
    std::optional<Vector3f> position;
};

// One thing of the match worth telling. Names are those at the time.
struct MatchEvent {
    enum class Kind : uint8_t { Join, Leave, TeamChange, Kill, Capture, Chat, Score };
    Kind kind = Kind::Join;
    uint32_t time_ms = 0;
    uint8_t player = 0, other = 0;  // the actor (killer, capturer, sender) and the victim
    std::string name, other_name;
    uint8_t team = TEAM_SPECTATOR;
    uint8_t detail = 0;             // kill type, chat type
    uint8_t weapon = 0;             // the killer's weapon
    std::optional<Vector3f> where;  // the victim's last known position
    std::string text;               // chat
    std::array<uint8_t, 2> score{};
};

struct BlockChange {
    Vector3i cell;
    bool built = false;
};

class MatchState {
  public:
    // The world the block changes apply to; without one they are only
    // reported to the caller.
    void set_map(Map map);
    bool has_map() const { return map_.loaded(); }
    const Map& map() const { return map_; }
    Map take_map() { return std::move(map_); }
    // The world's size alone, so that the cells of lines are known without
    // a world to change.
    void set_bounds(uint16_t x, uint16_t y, uint16_t z);

    // One packet as the spectator received it. Appends what it tells to
    // events, and the cells it names to changes, when given.
    void feed(std::span<const uint8_t> bytes, uint32_t time_ms, std::vector<MatchEvent>* events = nullptr,
              std::vector<BlockChange>* changes = nullptr);

    const std::array<SeenPlayer, REPLAY_PLAYER_IDS>& players() const { return players_; }
    const std::array<uint8_t, 2>& score() const { return score_; }
    bool score_known() const { return score_known_; }
    const std::array<std::string, 2>& team_names() const { return team_names_; }
    void set_team_names(std::array<std::string, 2> names) { team_names_ = std::move(names); }
    // Every id a packet has named as a player's, at any time.
    const std::array<bool, REPLAY_PLAYER_IDS>& ids_used() const { return ids_used_; }
    // The id of the spectator that received the packets, from its game state.
    std::optional<uint8_t> recorder_id() const { return recorder_id_; }

  private:
    SeenPlayer* player(uint8_t id);
    void note_id(uint8_t id);
    void set_score(std::array<uint8_t, 2> score, uint32_t time_ms, std::vector<MatchEvent>* events);

    Map map_;
    Map bounds_;  // sizes only, no cells
    FloatingScratch scratch_;
    std::array<SeenPlayer, REPLAY_PLAYER_IDS> players_{};
    std::array<bool, REPLAY_PLAYER_IDS> ids_used_{};
    std::array<uint8_t, 2> score_{};
    bool score_known_ = false;
    std::array<std::string, 2> team_names_{"team 1", "team 2"};
    std::optional<uint8_t> recorder_id_;
};

// Readable name of a team number (the names as the match gave them).
std::string team_label(const MatchState& state, uint8_t team);
