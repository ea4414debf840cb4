// One bot: its connection to the server (and the next one, after a rejoin),
// the join from connect to map decoded, and play by the operator's mix.
// Nothing here waits: the fleet calls update() for every bot in turn.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/game_client.h"
#include "client/map_transfer.h"
#include "decoder.h"
#include "mirror.h"
#include "options.h"
#include "report.h"
#include "world.h"

class Bot {
  public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // What every bot shares.
    struct Context {
        const BotOptions& options;
        SharedWorld& world;
        MapDecoder& decoder;
        // WorldUpdate gaps count from here on (after the warm-up).
        Time measure_from{};
    };

    Bot(size_t index, std::string name, bool joiner, uint32_t seed);
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // Starts connecting.
    void start(const Context& ctx, Time now);
    // Takes what arrived and plays. The keeper applies the block changes the
    // server relays to the shared map (one bot is enough, as all see them).
    void update(const Context& ctx, Time now, bool keeper);
    // The map this bot downloaded, inflated and decoded.
    void decoded(const Context& ctx, MapDecoder::Result&& result, Time now);
    // Leaves for good: at the end of the run, or a joiner whose time is up.
    void finish(Time now);
    // Closes the books when the run is over, whatever the connection's state.
    void close(Time now);

    bool done() const { return phase_ == Phase::Done; }
    bool in_game() const { return phase_ == Phase::Playing; }
    bool joining() const;
    int socket_fd() const { return client_ ? client_->socket_fd() : -1; }
    const BotReport& report() const { return report_; }

  private:
    enum class Phase { Idle, Connecting, Loading, Decoding, Spawning, Playing, Leaving, Pausing, Done };

    struct Seen {  // what the bot knows of each player in the game
        bool present = false;
        uint8_t team = 255;
    };

    void connect(const Context& ctx, Time now);
    void end_connection(Time now);
    void handle(const Context& ctx, const GameClient::Received& packet, Time now, bool keeper);
    void on_map_start(const Context& ctx);
    void on_state(const Context& ctx, Time now);
    void on_block_change(const Context& ctx, const std::vector<uint8_t>& bytes, bool keeper);
    void on_spawn(Vector3f position, uint8_t team, Time now);
    void mark_connected(Time now);
    void stop_measuring(const GameClient::Traffic& t, Time now);
    void check_connection(Time now);
    void play(const Context& ctx, Time now);

    void walk(Time now);
    void turn();
    void build(const Context& ctx, Time now);
    void dig(const Context& ctx, Time now);
    void shoot(Time now);
    void grenade(const Context& ctx, Time now);
    void chat(Time now);
    void change_team(Time now);
    void rejoin(Time now);

    template <class P>
    bool send(const P& packet);
    void send_keys(uint8_t keys);
    void send_orientation(Vector3f forward);
    void set_tool(uint8_t tool);
    void stop_sprinting();
    void release_fire();
    struct Target {
        uint8_t id;
        Vector3f position;
    };
    std::optional<Target> nearest_enemy() const;

    int pick(int lo, int hi);  // uniform, both ends included
    double uniform(double lo, double hi);
    Clock::duration between(double lo_s, double hi_s);

    const size_t index_;
    const std::string name_;
    const bool joiner_;
    std::mt19937 rng_;
    BotReport report_;
    Phase phase_ = Phase::Idle;
    uint8_t team_;

    // The current connection.
    std::unique_ptr<GameClient> client_;
    Time connect_start_{}, connected_since_{}, state_at_{}, leave_deadline_{}, pause_until_{};
    bool connected_ = false, rejoin_after_leave_ = false, was_in_game_ = false, first_transfer_ = true;
    uint64_t transfer_ = 0;  // counts MapStarts, so a stale decode is known
    // Counting the datagrams of play: since when, from what total.
    bool measuring_ = false;
    Time measure_since_{};
    uint64_t measure_base_ = 0;
    JoinReader join_;
    std::vector<std::vector<uint8_t>> changes_while_decoding_;
    uint8_t id_ = 0;
    std::array<Seen, 32> players_{};
    std::optional<Time> last_update_;
    std::vector<uint8_t> latest_update_;
    MovementMirror mirror_;

    // Play.
    bool alive_ = false;
    uint8_t keys_ = 0, tool_ = 2;
    uint8_t blocks_ = FULL_BLOCK_STOCK, grenades_ = 3, clip_ = 10, reserve_ = 50;
    bool color_sent_ = false, walking_ = false, firing_ = false;
    float yaw_ = 0.0f;
    Time next_action_{}, next_report_{}, walk_until_{}, fire_until_{};
    Time last_build_{}, last_spade_hit_{}, last_spade_dig_{}, last_secondary_{}, last_grenade_{}, last_chat_{},
        last_team_change_{};
    uint32_t chat_count_ = 0;
};

// Every packet a bot sends goes through here, so its traffic is counted.
template <class P>
bool Bot::send(const P& packet) {
    if (!client_) return false;
    const std::vector<uint8_t> bytes = packet_bytes(packet);
    if (!client_->send_bytes(bytes, P::reliable)) return false;
    report_.tx_packets++;
    report_.tx_bytes += bytes.size();
    return true;
}
