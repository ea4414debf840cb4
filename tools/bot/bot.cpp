#include "bot.h"

#include <algorithm>
#include <cmath>

namespace {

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

const char* const PHRASES[] = {"hello", "going left", "cover me", "building here", "nice one", "regroup"};

template <class P>
P decode(const std::vector<uint8_t>& bytes) {
    Stream s(bytes.data(), uint32_t(bytes.size()));
    s.read_u8();
    return read_packet<P>(s);
}

double ms(Bot::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool older_than(Bot::Time then, Bot::Time now, Bot::Clock::duration gap) { return now - then > gap; }

Vector3f direction(float yaw, float pitch) {
    return Vector3f{std::cos(pitch) * std::cos(yaw), std::cos(pitch) * std::sin(yaw), std::sin(pitch)};
}

}  // namespace

Bot::Bot(size_t index, std::string name, bool joiner, uint32_t seed)
    : index_(index), name_(std::move(name)), joiner_(joiner), rng_(seed), team_(uint8_t(index % 2)) {
    report_.name = name_;
    report_.joiner = joiner;
}

bool Bot::joining() const {
    return phase_ == Phase::Connecting || phase_ == Phase::Loading || phase_ == Phase::Decoding ||
           phase_ == Phase::Spawning;
}

int Bot::pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
double Bot::uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
Bot::Clock::duration Bot::between(double lo_s, double hi_s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(uniform(lo_s, hi_s)));
}

void Bot::start(const Context& ctx, Time now) {
    if (phase_ == Phase::Idle) connect(ctx, now);
}

void Bot::connect(const Context& ctx, Time now) {
    client_ = std::make_unique<GameClient>();
    connect_start_ = now;
    connected_ = false;
    was_in_game_ = false;
    first_transfer_ = true;
    join_ = JoinReader();
    changes_while_decoding_.clear();
    players_ = {};
    last_update_.reset();
    latest_update_.clear();
    mirror_ = MovementMirror();
    alive_ = false;
    if (!client_->valid() || !client_->begin_connect(ctx.options.host, ctx.options.port)) {
        report_.failures.push_back(Ending{std::nullopt, "cannot connect to " + ctx.options.host});
        client_.reset();
        phase_ = Phase::Done;
        return;
    }
    phase_ = Phase::Connecting;
}

void Bot::end_connection(Time now) {
    if (!client_) return;
    if (connected_) report_.connected_seconds += std::chrono::duration<double>(now - connected_since_).count();
    const GameClient::Traffic t = client_->traffic();
    report_.wire_rx_bytes += t.bytes_received;
    report_.wire_tx_bytes += t.bytes_sent;
    client_.reset();
    connected_ = false;
    alive_ = false;
    mirror_.kill();
}

template <class P>
bool Bot::send(const P& packet) {
    if (!client_) return false;
    const std::vector<uint8_t> bytes = packet_bytes(packet);
    if (!client_->send_bytes(bytes, P::reliable)) return false;
    report_.tx_packets++;
    report_.tx_bytes += bytes.size();
    return true;
}

void Bot::update(const Context& ctx, Time now, bool keeper) {
    switch (phase_) {
        case Phase::Idle:
        case Phase::Done:
            return;
        case Phase::Pausing:
            if (now >= pause_until_) connect(ctx, now);
            return;
        default:
            break;
    }
    client_->service(0);
    for (const GameClient::Received& packet : client_->take_received()) {
        handle(ctx, packet, now, keeper);
        if (!client_) return;  // the bot gave up on this connection
    }
    check_connection(now);
    if (phase_ == Phase::Playing) play(ctx, now);
}

void Bot::mark_connected(Time now) {
    if (connected_) return;
    connected_ = true;
    connected_since_ = now;
    if (phase_ == Phase::Connecting) phase_ = Phase::Loading;
}

void Bot::check_connection(Time now) {
    if (!client_) return;
    if (client_->connected()) mark_connected(now);
    if (client_->disconnect_reason()) {
        // The server ended it, or confirmed a leave the bot asked for.
        const std::optional<uint32_t> code = client_->disconnect_reason();
        const bool asked = phase_ == Phase::Leaving;
        if (!asked) {
            Ending e{code, reason_text(code)};
            (was_in_game_ ? report_.disconnects : report_.refusals).push_back(e);
        }
        end_connection(now);
        if (asked && rejoin_after_leave_) {
            phase_ = Phase::Pausing;
            pause_until_ = now + REJOIN_PAUSE;
        } else {
            phase_ = Phase::Done;
        }
        return;
    }
    if (phase_ == Phase::Connecting && now - connect_start_ > CONNECT_WAIT) {
        report_.refusals.push_back(Ending{std::nullopt, reason_text(std::nullopt)});
        end_connection(now);
        phase_ = Phase::Done;
    } else if (phase_ == Phase::Leaving && now > leave_deadline_) {
        end_connection(now);
        phase_ = rejoin_after_leave_ ? Phase::Pausing : Phase::Done;
        pause_until_ = now + REJOIN_PAUSE;
    } else if (joining() && !was_in_game_ && now - connect_start_ > JOIN_WAIT) {
        report_.failures.push_back(Ending{std::nullopt, "not in the game 60 s after connecting"});
        finish(now);
    }
}

void Bot::handle(const Context& ctx, const GameClient::Received& packet, Time now, bool keeper) {
    const std::vector<uint8_t>& bytes = packet.bytes;
    report_.rx_packets++;
    report_.rx_bytes += bytes.size();
    const uint8_t id = packet.id();
    if (phase_ == Phase::Leaving) return;
    // A packet means the connection is up, even when the server ended it in
    // the same service.
    mark_connected(now);

    if (id == pkt::ID_MAP_START) on_map_start(ctx);
    if (phase_ == Phase::Loading) {
        switch (join_.feed(bytes)) {
            case JoinReader::Step::VersionRequest: {
                pkt::VersionResponse v;
                v.client_id = 'a';
                v.major = 0;
                v.minor = 1;
                v.revision = 0;
                v.os.value = "tessark-bot";
                send(v);
                return;
            }
            case JoinReader::Step::StateData:
                on_state(ctx, now);
                return;
            case JoinReader::Step::Other:
                break;
            default:
                return;
        }
    }

    switch (id) {
        case pkt::ID_WORLD_UPDATE:
            report_.world_updates++;
            if (last_update_ && *last_update_ >= ctx.measure_from)
                report_.gap_ms.push_back(ms(packet.at - *last_update_));
            last_update_ = packet.at;
            latest_update_ = bytes;
            if (alive_ && phase_ == Phase::Playing && bytes.size() >= 1 + 24 * (size_t(id_) + 1)) {
                // Where the server has the bot, against where the bot thinks it is.
                Stream s(bytes.data() + 1 + 24 * size_t(id_), 12);
                const Vector3f server{s.read_f32(), s.read_f32(), s.read_f32()};
                const Vector3f mine = mirror_.position();
                const float dx = server.x - mine.x, dy = server.y - mine.y, dz = server.z - mine.z;
                const double drift = std::sqrt(dx * dx + dy * dy + dz * dz);
                if (std::isfinite(drift) && drift > report_.max_drift) report_.max_drift = drift;
            }
            break;
        case pkt::ID_EXISTING_PLAYER: {
            auto p = decode<pkt::ExistingPlayer>(bytes);
            if (p.player_id < players_.size()) players_[p.player_id] = Seen{true, p.team};
            break;
        }
        case pkt::ID_CREATE_PLAYER: {
            auto p = decode<pkt::CreatePlayer>(bytes);
            if (p.player_id < players_.size()) players_[p.player_id] = Seen{true, p.team};
            if (p.player_id == id_ && (phase_ == Phase::Spawning || phase_ == Phase::Playing))
                on_spawn(p.position, p.team, now);
            break;
        }
        case pkt::ID_PLAYER_LEFT: {
            auto p = decode<pkt::PlayerLeft>(bytes);
            if (p.player_id < players_.size()) players_[p.player_id] = Seen{};
            break;
        }
        case pkt::ID_KILL_ACTION:
            if (decode<pkt::KillAction>(bytes).victim_id == id_ && phase_ == Phase::Playing) {
                alive_ = false;
                mirror_.kill();
                walking_ = firing_ = false;
                keys_ = 0;
            }
            break;
        case pkt::ID_POSITION_DATA:
            if (phase_ == Phase::Playing) {
                report_.corrections++;
                mirror_.correct(decode<pkt::PositionData>(bytes).position);
            }
            break;
        case pkt::ID_BLOCK_ACTION:
        case pkt::ID_BLOCK_LINE:
            on_block_change(ctx, bytes, keeper);
            break;
        case pkt::ID_WEAPON_RELOAD: {
            // About the bot itself, this is the server's own count.
            auto r = decode<pkt::WeaponReload>(bytes);
            if (r.player_id == id_) {
                clip_ = r.clip;
                reserve_ = r.reserve;
            }
            break;
        }
        case pkt::ID_RESTOCK:
            if (decode<pkt::Restock>(bytes).player_id == id_) {
                blocks_ = FULL_BLOCK_STOCK;
                grenades_ = 3;
                reserve_ = RIFLE_RESERVE;
            }
            break;
        default:
            break;
    }
}

void Bot::on_map_start(const Context& ctx) {
    if (phase_ == Phase::Spawning || phase_ == Phase::Playing) {
        // A new map for everyone: the shared copy is stale until one decodes.
        report_.map_reloads++;
        ctx.world.drop();
        first_transfer_ = false;
    }
    transfer_++;
    last_update_.reset();
    alive_ = false;
    mirror_.kill();
    walking_ = firing_ = false;
    keys_ = 0;
    changes_while_decoding_.clear();
    phase_ = Phase::Loading;
}

void Bot::on_state(const Context& ctx, Time now) {
    state_at_ = now;
    id_ = join_.state().player_id;
    if (!join_.complete()) {
        report_.failures.push_back(Ending{std::nullopt, "map chunks hold " + std::to_string(join_.compressed().size()) +
                                                            " bytes, MapStart announced " +
                                                            std::to_string(join_.announced_size())});
        finish(now);
        return;
    }
    MapDecoder::Job job;
    job.bot = index_;
    job.session = transfer_;
    job.compressed = join_.take_compressed();
    job.x = ctx.options.map_x;
    job.y = ctx.options.map_y;
    job.z = ctx.options.map_z;
    ctx.decoder.submit(std::move(job));
    phase_ = Phase::Decoding;
}

void Bot::decoded(const Context& ctx, MapDecoder::Result&& result, Time now) {
    if (phase_ != Phase::Decoding || result.session != transfer_) return;
    if (!result.map) {
        report_.failures.push_back(Ending{std::nullopt, result.error});
        finish(now);
        return;
    }
    // The bot's own wait for the decoder is not the server's doing.
    if (first_transfer_) report_.join_ms.push_back(ms(state_at_ - connect_start_) + ms(result.took));
    report_.decode_ms.push_back(ms(result.took));
    if (!ctx.world.has_map()) {
        ctx.world.install(std::move(*result.map));
        for (const auto& change : changes_while_decoding_) on_block_change(ctx, change, true);
    } else {
        ctx.decoder.discard(std::move(*result.map));
    }
    changes_while_decoding_.clear();

    pkt::JoinRequest join;
    join.player_id = id_;
    join.team = team_;
    join.weapon = RIFLE;
    join.tool = TOOL_GUN;
    join.name.value = name_;
    send(join);
    phase_ = Phase::Spawning;
}

void Bot::on_block_change(const Context& ctx, const std::vector<uint8_t>& bytes, bool keeper) {
    const uint8_t id = bytes.empty() ? 0 : bytes[0];
    constexpr uint32_t GREY = 0x808080;
    if (id == pkt::ID_BLOCK_ACTION) {
        auto a = decode<pkt::BlockAction>(bytes);
        if (a.player_id == id_ && phase_ == Phase::Playing) {
            if (a.action == BLOCK_BUILD) report_.builds_relayed++;
            if (a.action == BLOCK_DESTROY || a.action == BLOCK_SPADE_DIG) report_.digs_relayed++;
        }
        if (!keeper) return;
        if (!ctx.world.has_map()) {
            if (phase_ == Phase::Decoding) changes_while_decoding_.push_back(bytes);
            return;
        }
        ctx.world.apply(a, GREY);
    } else if (id == pkt::ID_BLOCK_LINE) {
        auto l = decode<pkt::BlockLine>(bytes);
        if (l.player_id == id_ && phase_ == Phase::Playing) report_.builds_relayed++;
        if (!keeper) return;
        if (!ctx.world.has_map()) {
            if (phase_ == Phase::Decoding) changes_while_decoding_.push_back(bytes);
            return;
        }
        ctx.world.apply(l, GREY);
    }
}

void Bot::on_spawn(Vector3f position, uint8_t team, Time now) {
    phase_ = Phase::Playing;
    was_in_game_ = true;
    team_ = team;
    alive_ = true;
    mirror_.spawn(id_, position, now);
    keys_ = 0;
    tool_ = TOOL_GUN;
    walking_ = firing_ = false;
    blocks_ = FULL_BLOCK_STOCK;
    grenades_ = 3;
    clip_ = RIFLE_CLIP;
    reserve_ = RIFLE_RESERVE;
    color_sent_ = false;
    // The server looks nowhere after a spawn; a client says where it looks at once.
    yaw_ = float(uniform(0.0, 2.0 * M_PI));
    send_orientation(direction(yaw_, 0.0f));
    next_action_ = now + between(0.1, 0.5);
    next_report_ = now + REPORT_EVERY;
}

void Bot::finish(Time now) {
    rejoin_after_leave_ = false;
    switch (phase_) {
        case Phase::Idle:
        case Phase::Pausing:
        case Phase::Done:
            phase_ = Phase::Done;
            return;
        case Phase::Connecting:
            end_connection(now);
            phase_ = Phase::Done;
            return;
        case Phase::Leaving:
            return;
        default:
            client_->begin_disconnect();
            phase_ = Phase::Leaving;
            leave_deadline_ = now + LEAVE_WAIT;
            return;
    }
}

void Bot::close(Time now) {
    end_connection(now);
    phase_ = Phase::Done;
}

// ---- play --------------------------------------------------------------------

void Bot::play(const Context& ctx, Time now) {
    if (!alive_) return;
    mirror_.step(ctx.world, now);
    if (walking_ && now >= walk_until_) {
        walking_ = false;
        send_keys(0);
    }
    if (firing_ && now >= fire_until_) release_fire();
    if (now >= next_report_) {
        next_report_ = now + REPORT_EVERY;
        pkt::PositionData p;
        p.position = mirror_.position();
        if (send(p)) report_.sent[size_t(Sent::Position)]++;
    }
    if (now < next_action_) return;
    next_action_ = now + between(0.25, 0.75);

    const Mix& mix = ctx.options.mix;
    double total = 0.0;
    for (double w : mix) total += w;
    if (!(total > 0.0)) return;
    double draw = uniform(0.0, total);
    size_t k = 0;
    while (k + 1 < ACTION_COUNT && (mix[k] <= 0.0 || draw >= mix[k])) {
        draw -= mix[k];
        ++k;
    }
    if (mix[k] <= 0.0) return;
    switch (Action(k)) {
        case Action::Walk:
            walk(now);
            break;
        case Action::Turn:
            turn();
            break;
        case Action::Build:
            build(ctx, now);
            break;
        case Action::Dig:
            dig(ctx, now);
            break;
        case Action::Shoot:
            shoot(now);
            break;
        case Action::Grenade:
            grenade(ctx, now);
            break;
        case Action::Chat:
            chat(now);
            break;
        case Action::Team:
            change_team(now);
            break;
        case Action::Rejoin:
            rejoin(now);
            break;
    }
}

void Bot::send_keys(uint8_t keys) {
    pkt::InputData in;
    in.player_id = id_;
    in.keys = keys;
    if (!send(in)) return;
    mirror_.keys(keys);
    // A jump is taken once; the keys still held are the rest.
    keys_ = keys & uint8_t(~KEY_JUMP);
}

void Bot::send_orientation(Vector3f forward) {
    if (send(pkt::OrientationData{forward})) mirror_.orientation(forward);
}

void Bot::set_tool(uint8_t tool) {
    if (tool == tool_) return;
    pkt::SetTool t;
    t.player_id = id_;
    t.tool = tool;
    if (!send(t)) return;
    tool_ = tool;
    mirror_.tool(tool);
}

void Bot::stop_sprinting() {
    if (keys_ & KEY_SPRINT) send_keys(keys_ & uint8_t(~KEY_SPRINT));
}

void Bot::walk(Time now) {
    static constexpr uint8_t PATTERNS[] = {KEY_UP, KEY_UP | KEY_LEFT, KEY_UP | KEY_RIGHT, KEY_DOWN, KEY_LEFT, KEY_RIGHT,
                                           KEY_UP};
    uint8_t keys = PATTERNS[pick(0, int(std::size(PATTERNS)) - 1)];
    if (uniform(0, 1) < 0.2) keys |= KEY_JUMP;
    // Sprinting puts building and firing out of reach, so only with the gun.
    if (uniform(0, 1) < 0.15 && tool_ == TOOL_GUN && !firing_) keys |= KEY_SPRINT;
    send_keys(keys);
    walking_ = true;
    walk_until_ = now + between(0.5, 2.0);
    report_.sent[size_t(Sent::Walk)]++;
}

void Bot::turn() {
    yaw_ += float(uniform(-1.6, 1.6));
    // Never steeply down, where the rules stop a player climbing a step.
    send_orientation(direction(yaw_, float(uniform(-0.3, 0.3))));
    report_.sent[size_t(Sent::Turn)]++;
}

void Bot::build(const Context& ctx, Time now) {
    const Map& map = ctx.world.map();
    if (!ctx.world.has_map() || blocks_ == 0) return;
    if (!older_than(last_build_, now, std::chrono::milliseconds(BUILD_GAP_MS)) ||
        !older_than(last_spade_hit_, now, std::chrono::milliseconds(BUILD_GAP_MS)) ||
        !older_than(last_spade_dig_, now, std::chrono::milliseconds(BUILD_GAP_MS)))
        return;
    const Vector3f from = mirror_.position();
    auto draw = [this](int lo, int hi) { return pick(lo, hi); };
    const std::optional<Vector3i> cell = find_build_cell(map, from, draw);
    if (!cell) return;
    stop_sprinting();
    set_tool(TOOL_BLOCK);
    if (!color_sent_) {
        pkt::SetColor c;
        c.player_id = id_;
        c.color = Color{uint8_t(pick(0, 255)), uint8_t(pick(0, 255)), uint8_t(pick(0, 255))};
        color_sent_ = send(c);
    }

    // Now and then a short straight line along x or y from the same cell.
    if (blocks_ >= 4 && uniform(0, 1) < 0.25) {
        const int length = pick(1, 3) * (pick(0, 1) ? 1 : -1);
        Vector3i end = *cell;
        (pick(0, 1) ? end.x : end.y) += length;
        if (map.in_bounds(end.x, end.y, end.z) && distance_to_cell(from, end) < BUILD_REACH) {
            // Secondary fire with the block marks where the line starts.
            send(pkt::WeaponInput{id_, FIRE_SECONDARY});
            pkt::BlockLine line;
            line.player_id = id_;
            line.start = *cell;
            line.end = end;
            send(line);
            send(pkt::WeaponInput{id_, 0});
            blocks_ = uint8_t(blocks_ - (std::abs(length) + 1));
            last_build_ = now;
            report_.sent[size_t(Sent::Line)]++;
            return;
        }
    }
    pkt::BlockAction a;
    a.player_id = id_;
    a.action = BLOCK_BUILD;
    a.cell = *cell;
    if (!send(a)) return;
    blocks_--;
    last_build_ = now;
    report_.sent[size_t(Sent::Build)]++;
}

void Bot::dig(const Context& ctx, Time now) {
    const Map& map = ctx.world.map();
    if (!ctx.world.has_map()) return;
    const Vector3f from = mirror_.position();
    auto draw = [this](int lo, int hi) { return pick(lo, hi); };
    const std::optional<Vector3i> cell = find_dig_cell(map, from, draw);
    if (!cell) return;
    const auto quiet_for = [&](int64_t gap_ms) {
        const auto gap = std::chrono::milliseconds(gap_ms);
        return older_than(last_spade_hit_, now, gap) && older_than(last_spade_dig_, now, gap) &&
               older_than(last_build_, now, gap);
    };
    // A spade dig takes three cells down from the top; not under the bot's own feet.
    const Vector3i below{cell->x, cell->y, cell->z + 1};
    const bool own_column = cell->x == int(from.x) && cell->y == int(from.y);
    const bool spade_dig = uniform(0, 1) < 0.3 && quiet_for(SPADE_DIG_GAP_MS) && !own_column &&
                           distance_to_cell(from, below) < BUILD_REACH;
    if (!spade_dig && !quiet_for(SPADE_HIT_GAP_MS)) return;
    stop_sprinting();
    set_tool(TOOL_SPADE);
    pkt::BlockAction a;
    a.player_id = id_;
    if (spade_dig) {
        send(pkt::WeaponInput{id_, FIRE_SECONDARY});
        mirror_.secondary_fire(true);
        a.action = BLOCK_SPADE_DIG;
        a.cell = below;
        send(a);
        send(pkt::WeaponInput{id_, 0});
        mirror_.secondary_fire(false);
        last_spade_dig_ = last_secondary_ = now;
        report_.sent[size_t(Sent::SpadeDig)]++;
        return;
    }
    a.action = BLOCK_DESTROY;
    a.cell = *cell;
    if (!send(a)) return;
    if (blocks_ < FULL_BLOCK_STOCK) blocks_++;
    last_spade_hit_ = now;
    report_.sent[size_t(Sent::SpadeHit)]++;
}

std::optional<Bot::Target> Bot::nearest_enemy() const {
    if (latest_update_.size() < 1 + 32 * 24) return std::nullopt;
    const pkt::WorldUpdate update = decode<pkt::WorldUpdate>(latest_update_);
    const Vector3f me = mirror_.position();
    std::optional<Target> best;
    float best_d = ENEMY_RANGE;
    for (size_t i = 0; i < update.entries.size(); ++i) {
        if (i == id_ || !players_[i].present || players_[i].team > 1 || players_[i].team == team_) continue;
        const Vector3f p = update.entries[i].position;
        if (p == Vector3f{}) continue;  // an empty entry: not in view
        const float dx = p.x - me.x, dy = p.y - me.y, dz = p.z - me.z;
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (d > 0.5f && d < best_d) {
            best_d = d;
            best = Target{uint8_t(i), p};
        }
    }
    return best;
}

void Bot::shoot(Time now) {
    if (firing_) return;
    stop_sprinting();
    set_tool(TOOL_GUN);
    if (clip_ == 0) {
        if (reserve_ > 0) send(pkt::WeaponReload{id_, clip_, reserve_});
        return;
    }
    const std::optional<Target> target = nearest_enemy();
    if (target) {
        const Vector3f me = mirror_.position();
        Vector3f d{target->position.x - me.x, target->position.y - me.y, target->position.z - me.z};
        const float l = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        d = {d.x / l, d.y / l, d.z / l};
        yaw_ = std::atan2(d.y, d.x);
        send_orientation(d);
    }
    if (!send(pkt::WeaponInput{id_, FIRE_PRIMARY})) return;
    firing_ = true;
    const auto hold = between(0.2, 1.0);
    fire_until_ = now + hold;
    // The server takes a round at once and one per half second held.
    const int rounds = 1 + int(std::chrono::duration<double>(hold).count() / 0.5);
    clip_ = uint8_t(std::max(0, int(clip_) - rounds));
    report_.sent[size_t(Sent::Shot)]++;
    if (target) {
        // Whether it hit is the server's to judge; the report is all a client gives.
        pkt::HitPacket hit;
        hit.target_id = target->id;
        hit.hit_type = uint8_t(pick(0, 3));
        if (send(hit)) report_.sent[size_t(Sent::Hit)]++;
    }
}

void Bot::release_fire() {
    firing_ = false;
    send(pkt::WeaponInput{id_, 0});
    if (clip_ <= 2 && reserve_ > 0) send(pkt::WeaponReload{id_, clip_, reserve_});
}

void Bot::grenade(const Context& ctx, Time now) {
    if (grenades_ == 0 || !older_than(last_grenade_, now, GRENADE_GAP) ||
        !older_than(last_secondary_, now, GRENADE_AFTER_SPADE) || firing_)
        return;
    const Map& map = ctx.world.map();
    const Vector3f at = mirror_.position();
    if (!(at.x >= 0 && at.y >= 0 && at.z >= 0 && at.x < map.size_x && at.y < map.size_y && at.z < map.size_z)) return;
    stop_sprinting();
    set_tool(TOOL_GRENADE);
    Vector3f f = mirror_.forward();
    if (f == Vector3f{}) f = Vector3f{1, 0, 0};
    const Vector3f v = mirror_.velocity();
    // Within the server's limit: at most 2 faster than the thrower.
    constexpr float THROW = 1.5f;
    pkt::GrenadePacket g;
    g.player_id = id_;
    g.fuse = float(uniform(1.5, 3.0));
    g.position = at;
    g.velocity = Vector3f{v.x + f.x * THROW, v.y + f.y * THROW, v.z + f.z * THROW};
    if (!send(g)) return;
    grenades_--;
    last_grenade_ = now;
    report_.sent[size_t(Sent::Grenade)]++;
}

void Bot::chat(Time now) {
    if (!older_than(last_chat_, now, CHAT_GAP)) return;
    pkt::ChatMessage c;
    c.player_id = id_;
    c.chat_type = uniform(0, 1) < 0.8 ? 0 : 1;
    c.text.value = name_ + ": " + PHRASES[pick(0, int(std::size(PHRASES)) - 1)] + " " + std::to_string(++chat_count_);
    c.text.value.push_back('\0');
    if (!send(c)) return;
    last_chat_ = now;
    report_.sent[size_t(Sent::Chat)]++;
}

void Bot::change_team(Time now) {
    if (team_ > 1 || !older_than(last_team_change_, now, TEAM_CHANGE_GAP)) return;
    pkt::ChangeTeam t;
    t.player_id = id_;
    t.team = uint8_t(1 - team_);
    if (!send(t)) return;
    // The server kills the bot for it and spawns it on the new side.
    team_ = t.team;
    last_team_change_ = now;
    report_.sent[size_t(Sent::TeamChange)]++;
}

void Bot::rejoin(Time now) {
    if (joiner_ || now - connect_start_ < MIN_SESSION_BEFORE_REJOIN) return;
    report_.sent[size_t(Sent::Rejoin)]++;
    client_->begin_disconnect();
    phase_ = Phase::Leaving;
    rejoin_after_leave_ = true;
    leave_deadline_ = now + LEAVE_WAIT;
}
