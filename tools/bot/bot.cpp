/*
 * Drives one simulated player through connecting, map download, decoding, spawning, play and
 * leaving, with phase_ deciding what each packet or timer may do. The owner calls start once and
 * then update repeatedly, which feeds received packets to handle, checks the connection and then
 * plays. Decoding happens elsewhere: on_state submits a job, and the owner brings the result back
 * through decoded, which sends the join request. The shared map belongs to the context; one bot at
 * a time, the keeper, applies relayed block changes to it. Measurements add up in report_ across
 * reconnects and are settled when a connection ends.
 */
#include "bot.h"

#include <algorithm>
#include <cmath>

#include "play_rules.h"

using namespace bot_rules;

// Teams alternate by index, so bot 4 starts on team 0 and bot 5 on team 1. This is only the team
// asked for; on_spawn replaces it with the one the server gives.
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
// Draws a length in fractional seconds, then truncates it to whole clock ticks so that it can be
// added to a Time.
Bot::Clock::duration Bot::between(double lo_s, double hi_s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(uniform(lo_s, hi_s)));
}

// Only an Idle bot connects, so a repeated call cannot replace a live connection or revive a bot
// that is Done.
void Bot::start(const Context& ctx, Time now) {
    if (phase_ == Phase::Idle) connect(ctx, now);
}

// Clears whatever belonged to the previous connection, since a rejoin reuses the same object.
// report_, team_ and transfer_ are kept on purpose: totals continue, and the growing counter keeps
// a decode from the old connection recognisable.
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
    // A failure here is final: the bot goes to Done and does not try again.
    if (!client_->valid() || !client_->begin_connect(ctx.options.host, ctx.options.port)) {
        report_.failures.push_back(Ending{std::nullopt, "cannot connect to " + ctx.options.host});
        client_.reset();
        phase_ = Phase::Done;
        return;
    }
    phase_ = Phase::Connecting;
}

// Settles the totals and drops the client. The early return makes a second call harmless, so
// nothing is added twice. The caller must set the next phase, because phase_ is left as it was.
void Bot::end_connection(Time now) {
    if (!client_) return;
    if (connected_) report_.connected_seconds += std::chrono::duration<double>(now - connected_since_).count();
    // The counters live in the client, so they are read before the reset and also passed on to
    // stop_measuring.
    const GameClient::Traffic t = client_->traffic();
    report_.wire_rx_bytes += t.bytes_received;
    report_.wire_tx_bytes += t.bytes_sent;
    stop_measuring(t, now);
    client_.reset();
    connected_ = false;
    alive_ = false;
    mirror_.kill();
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
    // Runs after the packet loop because it may drop client_; packets that arrived together with a
    // disconnect are handled first.
    check_connection(now);
    // A new map while playing (a world reset) is a transfer too: left out.
    if (measuring_ && phase_ != Phase::Playing && client_) stop_measuring(client_->traffic(), now);
    // Counting needs both play and the end of the warm-up. The client's total at that moment
    // becomes the base: with a base of 400 and 1000 packets at the stop, 600 are reported.
    if (phase_ == Phase::Playing && !measuring_ && client_ && now >= ctx.measure_from) {
        measuring_ = true;
        measure_since_ = now;
        measure_base_ = client_->traffic().packets_received;
    }
    if (phase_ == Phase::Playing) play(ctx, now);
}

void Bot::stop_measuring(const GameClient::Traffic& t, Time now) {
    if (!measuring_) return;
    report_.playing_rx_datagrams += t.packets_received - measure_base_;
    report_.playing_seconds += std::chrono::duration<double>(now - measure_since_).count();
    measuring_ = false;
}

// Both handle and check_connection call this; whichever comes first fixes the start time, and
// later calls change nothing.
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
    // An attempt without an answer counts as a refusal with no code.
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
    // Packets are still counted while leaving but not acted on; a MapStart, for instance, would
    // otherwise put the bot back into Loading.
    if (phase_ == Phase::Leaving) return;
    // A packet means the connection is up, even when the server ended it in
    // the same service.
    mark_connected(now);

    // Must come before the Loading test: it sets that phase, so this same packet also reaches
    // join_.feed as the start of the transfer.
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
            // Packets that are not part of the transfer go on to the general switch below; the
            // other steps end here.
            case JoinReader::Step::Other:
                break;
            default:
                return;
        }
    }

    switch (id) {
        case pkt::ID_WORLD_UPDATE:
            report_.world_updates++;
            // The earlier update must also lie past the warm-up, so a gap that straddles the
            // boundary is left out. on_map_start clears last_update_, so no gap spans a map
            // transfer either.
            if (last_update_ && *last_update_ >= ctx.measure_from)
                report_.gap_ms.push_back(ms(packet.at - *last_update_));
            last_update_ = packet.at;
            latest_update_ = bytes;
            // Each player takes 24 bytes after the id byte, the first 12 being the position. For
            // id 3 the read starts at offset 73, and the packet must hold at least 97 bytes.
            if (alive_ && phase_ == Phase::Playing && bytes.size() >= 1 + 24 * (size_t(id_) + 1)) {
                // Where the server has the bot, against where the bot thinks it is.
                Stream s(bytes.data() + 1 + 24 * size_t(id_), 12);
                const Vector3f server{s.read_f32(), s.read_f32(), s.read_f32()};
                const Vector3f mine = mirror_.position();
                const float dx = server.x - mine.x, dy = server.y - mine.y, dz = server.z - mine.z;
                const double drift = std::sqrt(dx * dx + dy * dy + dz * dz);
                // An infinite drift would otherwise stay the maximum for the rest of the run.
                if (std::isfinite(drift) && drift > report_.max_drift) report_.max_drift = drift;
            }
            break;
        case pkt::ID_EXISTING_PLAYER: {
            auto p = decode_packet<pkt::ExistingPlayer>(bytes);
            // Ids outside the 32 slots are ignored rather than written past the array.
            if (p.player_id < players_.size()) players_[p.player_id] = Seen{true, p.team};
            break;
        }
        case pkt::ID_CREATE_PLAYER: {
            auto p = decode_packet<pkt::CreatePlayer>(bytes);
            if (p.player_id < players_.size()) players_[p.player_id] = Seen{true, p.team};
            // The bot's own CreatePlayer turns Spawning into Playing; while Playing it is a
            // respawn and resets the same state.
            if (p.player_id == id_ && (phase_ == Phase::Spawning || phase_ == Phase::Playing))
                on_spawn(p.position, p.team, now);
            break;
        }
        case pkt::ID_PLAYER_LEFT: {
            auto p = decode_packet<pkt::PlayerLeft>(bytes);
            if (p.player_id < players_.size()) players_[p.player_id] = Seen{};
            break;
        }
        case pkt::ID_KILL_ACTION:
            // Death does not change the phase: the bot stays in Playing with alive_ false until
            // its next CreatePlayer.
            if (decode_packet<pkt::KillAction>(bytes).victim_id == id_ && phase_ == Phase::Playing) {
                alive_ = false;
                mirror_.kill();
                walking_ = firing_ = false;
                keys_ = 0;
            }
            break;
        case pkt::ID_POSITION_DATA:
            if (phase_ == Phase::Playing) {
                report_.corrections++;
                mirror_.correct(decode_packet<pkt::PositionData>(bytes).position);
            }
            break;
        case pkt::ID_BLOCK_ACTION:
        case pkt::ID_BLOCK_LINE:
            on_block_change(ctx, bytes, keeper);
            break;
        case pkt::ID_WEAPON_RELOAD: {
            // About the bot itself, this is the server's own count.
            auto r = decode_packet<pkt::WeaponReload>(bytes);
            if (r.player_id == id_) {
                clip_ = r.clip;
                reserve_ = r.reserve;
            }
            break;
        }
        case pkt::ID_RESTOCK:
            // Refills everything except the rounds in the clip; clip_ keeps its value.
            if (decode_packet<pkt::Restock>(bytes).player_id == id_) {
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
        // Join time is reported only for the first transfer of a connection, as a later one would
        // count the play before it.
        first_transfer_ = false;
    }
    // Outdates any decode still under way: a result for session 4 no longer matches once this
    // reaches 5, and decoded drops it.
    transfer_++;
    last_update_.reset();
    alive_ = false;
    mirror_.kill();
    walking_ = firing_ = false;
    keys_ = 0;
    // Queued changes refer to the map being replaced and must not be replayed onto the new one.
    changes_while_decoding_.clear();
    phase_ = Phase::Loading;
}

// Reached when the state data ends the transfer. state_at_ closes the download part of the join
// time, and id_ is the slot by which later packets about this bot are recognised.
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
    // A result is used only if the bot still waits for it and no newer MapStart came in. One that
    // arrives after leaving or reconnecting is ignored.
    if (phase_ != Phase::Decoding || result.session != transfer_) return;
    if (!result.map) {
        report_.failures.push_back(Ending{std::nullopt, result.error});
        finish(now);
        return;
    }
    // The bot's own wait for the decoder is not the server's doing.
    if (first_transfer_) report_.join_ms.push_back(ms(state_at_ - connect_start_) + ms(result.took));
    report_.decode_ms.push_back(ms(result.took));
    // The first bot to finish provides the shared map; the others hand their copies back to the
    // decoder.
    if (!ctx.world.has_map()) {
        ctx.world.install(std::move(*result.map));
        // Replays what was relayed during decoding, which the downloaded map may lack. Only a
        // keeper queues changes, hence the true. The map has to be installed first, or
        // on_block_change would append to the very vector being looped over. The phase is still
        // Decoding, so nothing is counted as relayed.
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

// Does two separate things: any bot counts the relays of its own actions while playing, but only
// the keeper goes on to change the shared map. Without a map, the keeper queues the raw packet
// while decoding and drops it in other phases.
void Bot::on_block_change(const Context& ctx, const std::vector<uint8_t>& bytes, bool keeper) {
    const uint8_t id = bytes.empty() ? 0 : bytes[0];
    constexpr uint32_t GREY = 0x808080;
    if (id == pkt::ID_BLOCK_ACTION) {
        auto a = decode_packet<pkt::BlockAction>(bytes);
        if (a.player_id == id_ && phase_ == Phase::Playing) {
            if (a.action == ACTION_BUILD) report_.builds_relayed++;
            if (a.action == ACTION_DESTROY || a.action == ACTION_SPADE_DIG) report_.digs_relayed++;
        }
        if (!keeper) return;
        if (!ctx.world.has_map()) {
            if (phase_ == Phase::Decoding) changes_while_decoding_.push_back(bytes);
            return;
        }
        ctx.world.apply(a, GREY);
    } else if (id == pkt::ID_BLOCK_LINE) {
        auto l = decode_packet<pkt::BlockLine>(bytes);
        // A line counts as one build, whatever its length.
        if (l.player_id == id_ && phase_ == Phase::Playing) report_.builds_relayed++;
        if (!keeper) return;
        if (!ctx.world.has_map()) {
            if (phase_ == Phase::Decoding) changes_while_decoding_.push_back(bytes);
            return;
        }
        ctx.world.apply(l, GREY);
    }
}

// Resets the bot's own view of its player to a fresh spawn, for the first one and for respawns
// alike. The stocks are the bot's own tally, later corrected by reload and restock packets.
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
    // The random delay keeps bots that spawn together from acting in the same instant.
    next_action_ = now + between(0.1, 0.5);
    next_report_ = now + REPORT_EVERY;
}

void Bot::finish(Time now) {
    // Cleared before the switch so that a bot already leaving in order to rejoin ends in Done
    // instead of Pausing.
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
        // Loading, Decoding, Spawning and Playing all hold a client, so it can be used unchecked.
        // The bot is not done yet: update must keep running until the server confirms or
        // leave_deadline_ passes.
        default:
            client_->begin_disconnect();
            phase_ = Phase::Leaving;
            leave_deadline_ = now + LEAVE_WAIT;
            return;
    }
}

// Ends at once without asking the server to disconnect. If the connection has already ended, only
// the phase changes and the totals stay as they are.
void Bot::close(Time now) {
    end_connection(now);
    phase_ = Phase::Done;
}
