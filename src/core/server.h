// The central record: one Server for the life of the process, holding the
// settings (core/config.h), the players (core/player.h), the master link and,
// under match, what each map starts afresh. Every operation receives it
// explicitly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bans/ban_store.h"
#include "bans/ban_writer.h"
#include "commands/login_limit.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/config.h"
#include "core/counters.h"
#include "core/jobs.h"
#include "core/loop_stats.h"
#include "core/map_cache.h"
#include "core/packet_sink.h"
#include "core/player.h"
#include "core/types.h"
#include "events/event_bus.h"
#include "fleet/progress.h"
#include "http/snapshot.h"
#include "master/query_limit.h"
#include "protocol/handshakes.h"
#include "protocol/transport.h"
#include "world/floating.h"
#include "world/map.h"
#include "world/prepared_world.h"

struct Server;
class Stream;
class JournalRoom;

using PacketHandler = void (*)(Server&, Player&, Stream&);

// An address whose connections were dropped for flooding lately: how often,
// and until when that is remembered (run/connection.h).
struct HeldOff {
    uint32_t host = 0;  // as the transport has it
    uint64_t until_ns = 0;
    uint32_t floods = 0;
};

struct SpawnBox {
    Vector3f start, end;
};

// The player table: slots indexed by id, walked in ascending id order.
class PlayerTable {
  public:
    Player* get(uint32_t id) { return id < slots_.size() ? slots_[id].get() : nullptr; }
    const Player* get(uint32_t id) const { return id < slots_.size() ? slots_[id].get() : nullptr; }
    Player& insert(std::unique_ptr<Player> p) {
        uint8_t id = p->id;
        slots_[id] = std::move(p);
        return *slots_[id];
    }
    void remove(uint32_t id) {
        if (id < slots_.size()) slots_[id].reset();
    }
    // Takes the record out of the table, leaving its slot free.
    std::unique_ptr<Player> take(uint32_t id) { return id < slots_.size() ? std::move(slots_[id]) : nullptr; }
    void clear() {
        for (auto& s : slots_) s.reset();
    }
    size_t count() const {
        size_t n = 0;
        for (auto& s : slots_) n += s != nullptr;
        return n;
    }
    // Calls f(Player&) for every record in ascending id order. The record may
    // remove itself from inside f; the walk takes its successor afterwards.
    template <class F>
    void for_each(F&& f) {
        for (auto& s : slots_)
            if (s) f(*s);
    }

  private:
    std::array<std::unique_ptr<Player>, MAX_PLAYERS> slots_{};
};

// What each map starts afresh: world_reset fills it for every map it loads.
struct Match {
    Map map;
    size_t current_map = 0;  // index into the settings' map_list
    std::string map_name;    // at most 19 characters
    Color fog_color{};
    // Players on each team; a reset puts everyone back in the spectator seat.
    std::array<uint8_t, 2> team_player_count{};
    std::array<SpawnBox, 2> spawn_box{};
    uint32_t game_mode = 0;
    std::string game_mode_name;  // "ctf", "tc", "babel" or "arena"
    std::array<uint8_t, 2> team_score{};
    uint8_t score_limit = 0;
    uint32_t intel_flags = 0;
    std::array<Vector3f, 2> intel_position{};
    std::array<uint8_t, 2> intel_holder{};
    std::array<uint8_t, 2> intel_held{};
    std::array<Vector3f, 2> base_position{};
    uint8_t global_kill_allowed = 1;
    uint8_t global_build_allowed = 1;
    // What a listener of the event stream asked for: the map list entry the
    // next reset loads, and an end of this match at the next tick (with the
    // winning team, or -1). world_reset clears both.
    std::optional<size_t> next_map;
    std::optional<int32_t> end_requested;
};

// The link to the list server (master/client.cpp), used only under lock.
// Where the list server is comes from the settings; this is the live part.
struct MasterLink {
    uint8_t enabled = 0;       // registration on: from the settings, switched by /master
    int64_t last_service = 0;  // calendar second of the last keep-alive service
    EnetHostPtr host;
    ENetPeer* peer = nullptr;  // owned by host
    // The settings' master_host_name and master_port once resolved.
    // Resolving a name may wait on the network, so it is never done under lock.
    std::optional<ENetAddress> address;
    uint32_t reconnect_delay_s = 30;  // fixed at start-up, from the environment
};

struct Server {
    std::unique_ptr<Clock> clock = std::make_unique<SystemClock>();
    // Owns the game host in the real program, or a capture in tests.
    std::unique_ptr<Transport> transport;
    PlayerTable players;
    // Records of players who left while grenades of theirs were in the air,
    // in the order they left. Out of the table, so that a newcomer may take
    // the id at once; kept, as the table left them, until their last grenade
    // has gone off, so that the blast acts and is credited as the thrower's
    // (physics/grenades.h).
    std::vector<std::unique_ptr<Player>> departed;
    // The settings in force, as config.json gave them (the names cut to
    // their fields). Set at start-up; a reload (commands/settings_reload.h)
    // changes some of them and a world reset takes those staged for the next
    // map, both under the lock, which every reader holds too; the shutdown
    // frees the lists.
    Config config;
    // The settings file, as the start read it; fixed before any thread starts.
    std::string config_path = "config.json";
    // A reloaded file whose rotation, game mode, names or colours differ from
    // those in force: the next world reset takes these from it.
    std::optional<Config> next_map_settings;
    uint8_t players_in_game = 0;
    uint8_t connected_count = 0;
    uint8_t players_max = 0;
    MasterLink master;
    std::array<PacketHandler, 256> packet_handlers{};
    // How fast each packet id may come from one player (run/dispatch.cpp).
    std::array<RateRule, RATED_PACKET_IDS> packet_rules{};
    float time_since_start = 0.0f;
    float delta_time = 0.0f;
    struct RandomState {
        std::array<uint32_t, 624> state{};
        uint32_t index = 0;
    } rng;
    std::array<Vector3i, 50> line_cells{};
    // Kept between floating-block searches so that most of them allocate nothing.
    FloatingScratch floating_scratch;
    Match match;
    // Chunks of the last map compression, shared by joining players.
    MapCache map_cache;
    // Where work off the loop runs: a worker thread in the real program,
    // the calling thread in tests and tools.
    std::unique_ptr<JobRunner> jobs = std::make_unique<InlineJobRunner>();
    // The current map made afresh ahead of the next world reset, while the
    // jobs run in the background; null otherwise.
    std::shared_ptr<PrepareWorldJob> next_world;
    uint64_t loop_time_ns = 0;
    uint64_t last_physics_ns = 0;
    uint64_t start_ns = 0;
    // Pass lengths and bytes sent over the last minute, and the log line
    // about them every config.loop_stats_interval seconds (0: never),
    // covering the interval or the last minute, whichever is shorter.
    LoopStats loop_stats;
    uint64_t next_loop_stats_s = 0;     // the second the next line is due at
    uint32_t loop_stats_sent_seen = 0;  // the host's sent-byte count at the last pass
    // The command registry: one copy of each table entry, found by its exact
    // name, and the same entries in descending name order for /help. Built
    // once before the loop starts; read-only afterwards.
    std::unordered_map<std::string, Command> commands;
    std::vector<const Command*> command_list;
    // Commands added while the server runs (commands/dynamic.h), by name;
    // each also has its entry in commands and command_list.
    std::map<std::string, DynamicCommand> dynamic_commands;
    // The listeners of the game event stream (events/emit.h). Declared after
    // the commands, so a listener that goes with the server finds them still there.
    EventBus events;
    // The block journal (journal/journal.h), one of the stream's listeners;
    // null while none is installed. Its staff commands find it here.
    std::shared_ptr<JournalRoom> journal;
    // Given every packet that a spectator in the game receives, when a match
    // recording is on (recording/recorder.h); null otherwise.
    std::shared_ptr<PacketSink> packet_sink;
    std::atomic<int> running{0};
    std::mutex lock;
    std::atomic<int> exit_prompt_pending{0};
    // Set by a world reset that must end the process (a map file that cannot
    // be opened, spawn boxes outside the map, with no world to go on with).
    // Rooms may not exit, so the roof does it with this status: after the
    // pass, or after the shutdown when the reset came from the console.
    std::atomic<int> fatal_status{0};
    // Set by a world reset that could not build a world (no map to load, a
    // game mode that is refused, a map that cannot be read): the loop stops,
    // the shutdown runs in order, and the process then ends with this status.
    std::atomic<int> exit_status{0};
    // The ban list, relative to the working directory; tests point it elsewhere.
    std::string bans_path = "Bans.json";
    // The list in memory: the truth while the server runs, read again only
    // when someone else changes the file.
    BanList ban_list;
    // Its writes, made off the loop (a thread of their own in the real
    // program, the calling thread in tests), and the commands waiting for them.
    BanSync ban_writes;
    // Connections of the game host still in their handshake.
    HandshakeGuard handshakes;
    // Answers to query datagrams in the current second.
    QueryLimiter query_limiter;
    // Addresses of recent floods (run/connection.h).
    std::vector<HeldOff> held_off;
    // Failed /login guesses, per address and per connection.
    LoginLimits logins;
    // What the loop reports out of the process (fleet/publish.h).
    FleetReports fleet;
    // Totals for the metrics, and the snapshot the HTTP endpoint reads.
    ServerCounters counters;
    StatusPublisher status;

    uint64_t now_ns() { return clock->now_ns(); }
    int64_t now_s() { return clock->now_s(); }
};
