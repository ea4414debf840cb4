// A bot in the game: its movement reports, and the actions the mix draws.
#include <algorithm>
#include <cmath>

#include "bot.h"
#include "play_rules.h"

using namespace bot_rules;

void Bot::play(const Context& ctx, Time now) {
    if (!alive_) return;
    mirror_.step(ctx.world, now);
    if (walking_ && now >= walk_until_) {
        walking_ = false;
        send_keys(0);
    }
    if (firing_ && now >= fire_until_) release_fire();
    if (now >= next_report_) {
        const double rate = ctx.options.report_rate;
        if (rate > 0.0) {
            // Paced from the last due time, as a client's frames are, but
            // never in a burst after a stall.
            const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            next_report_ = now - next_report_ < every ? next_report_ + every : now + every;
        } else {
            next_report_ = now + REPORT_EVERY;
        }
        pkt::PositionData p;
        p.position = mirror_.position();
        if (send(p)) report_.sent[size_t(Sent::Position)]++;
        if (rate > 0.0 && send(pkt::OrientationData{mirror_.forward()})) report_.sent[size_t(Sent::Orientation)]++;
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

// The mirror gets the keys only when the packet was sent, so it does not move in a way the server
// was never told about. send_orientation and set_tool keep the same rule.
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

// Drops only the sprint key, so a walk in progress goes on at normal pace while the bot builds,
// digs, fires or throws.
void Bot::stop_sprinting() {
    if (keys_ & KEY_SPRINT) send_keys(keys_ & uint8_t(~KEY_SPRINT));
}

void Bot::walk(Time now) {
    // KEY_UP stands in the list twice to make straight ahead likelier: two draws in seven, and
    // four in seven have some forward movement.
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
    // The change adds to the old heading and is at most 1.6 radians, a little over a quarter turn
    // either way.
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
    a.action = ACTION_BUILD;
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
        a.action = ACTION_SPADE_DIG;
        a.cell = below;
        send(a);
        send(pkt::WeaponInput{id_, 0});
        mirror_.secondary_fire(false);
        last_spade_dig_ = last_secondary_ = now;
        report_.sent[size_t(Sent::SpadeDig)]++;
        return;
    }
    a.action = ACTION_DESTROY;
    a.cell = *cell;
    if (!send(a)) return;
    if (blocks_ < FULL_BLOCK_STOCK) blocks_++;
    last_spade_hit_ = now;
    report_.sent[size_t(Sent::SpadeHit)]++;
}

std::optional<Bot::Target> Bot::nearest_enemy() const {
    if (latest_update_.size() < 1 + 32 * 24) return std::nullopt;
    const pkt::WorldUpdate update = decode_packet<pkt::WorldUpdate>(latest_update_);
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
    // An empty clip turns this action into a reload request, or into nothing when the reserve is
    // empty too; no shot follows in the same call.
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
        // Keeps the heading in step with the aim, so that the next turn starts from where the bot
        // now looks.
        yaw_ = std::atan2(d.y, d.x);
        send_orientation(d);
    }
    if (!send(pkt::WeaponInput{id_, FIRE_PRIMARY})) return;
    firing_ = true;
    // The hold fixes the rounds used: 0.7 s gives 1 + int(1.4), which is 2.
    const auto hold = between(0.2, 1.0);
    fire_until_ = now + hold;
    // The server takes a round at once and one per half second held.
    const int rounds = 1 + int(std::chrono::duration<double>(hold).count() / 0.5);
    // Held at 0 before the cast: one round left and two fired would otherwise wrap to 255.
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

// Ends the burst that shoot() began, then asks for a reload when two rounds or fewer are left, so
// the clip seldom runs dry.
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
    // Written as a negated list of conditions, so a NaN coordinate fails it as well.
    if (!(at.x >= 0 && at.y >= 0 && at.z >= 0 && at.x < map.size_x && at.y < map.size_y && at.z < map.size_z)) return;
    stop_sprinting();
    set_tool(TOOL_GRENADE);
    Vector3f f = mirror_.forward();
    // The mirror looks nowhere from a spawn until the first orientation report, and a zero
    // direction would give the throw no speed of its own.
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
    // The running number makes each line of a bot differ from its earlier ones. It goes up even
    // when the send fails.
    c.text.value = name_ + ": " + PHRASES[pick(0, int(std::size(PHRASES)) - 1)] + " " + std::to_string(++chat_count_);
    c.text.value.push_back('\0');
    if (!send(c)) return;
    last_chat_ = now;
    report_.sent[size_t(Sent::Chat)]++;
}

void Bot::change_team(Time now) {
    // Only teams 0 and 1 can swap; with 2 the subtraction below would give -1, which becomes 255
    // in a uint8_t.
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
    // Extra joiners do not rejoin, since the fleet decides when they leave. The others must have
    // been connected for a minimum time first.
    if (joiner_ || now - connect_start_ < MIN_SESSION_BEFORE_REJOIN) return;
    report_.sent[size_t(Sent::Rejoin)]++;
    client_->begin_disconnect();
    phase_ = Phase::Leaving;
    // Nothing reconnects here: the phase, this flag and the deadline record that the bot is
    // leaving, is to come back, and how long the leave may take.
    rejoin_after_leave_ = true;
    leave_deadline_ = now + LEAVE_WAIT;
}
