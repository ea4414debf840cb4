#include "match_state.h"

#include <algorithm>
#include <cmath>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "world/block_effects.h"

namespace {

// A layout's bytes, when the packet holds at least all of them; the rest of
// a longer one is not read.
template <class P>
std::optional<P> read_whole(std::span<const uint8_t> bytes) {
    if (bytes.size() < packet_size(P{})) return std::nullopt;
    return decode_packet<P>(bytes);
}

std::string team_name_text(const std::array<uint8_t, 10>& bytes) {
    size_t length = 0;
    while (length < bytes.size() && bytes[length]) ++length;
    return std::string(bytes.begin(), bytes.begin() + length);
}

// Player chat ends in one zero byte; system text may begin with a marker byte.
std::string chat_text(const pkt::ChatMessage& chat) {
    std::string text = chat.text.value;
    if (chat.chat_type == 2 && !text.empty() && uint8_t(text.front()) == 0xFF) text.erase(0, 1);
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

}  // namespace

void MatchState::set_map(Map map) {
    map_ = std::move(map);
    scratch_ = FloatingScratch();
    set_bounds(map_.size_x, map_.size_y, map_.size_z);
}

void MatchState::set_bounds(uint16_t x, uint16_t y, uint16_t z) {
    bounds_.size_x = x, bounds_.size_y = y, bounds_.size_z = z;
}

SeenPlayer* MatchState::player(uint8_t id) { return id < players_.size() ? &players_[id] : nullptr; }

void MatchState::note_id(uint8_t id) {
    if (id < ids_used_.size()) ids_used_[id] = true;
}

void MatchState::set_score(std::array<uint8_t, 2> score, uint32_t time_ms, std::vector<MatchEvent>* events) {
    const bool changed = !score_known_ || score != score_;
    score_ = score;
    score_known_ = true;
    if (changed && events) {
        MatchEvent e;
        e.kind = MatchEvent::Kind::Score;
        e.time_ms = time_ms;
        e.score = score;
        events->push_back(std::move(e));
    }
}

void MatchState::feed(std::span<const uint8_t> bytes, uint32_t time_ms, std::vector<MatchEvent>* events,
                      std::vector<BlockChange>* changes) {
    if (bytes.empty()) return;
    auto event = [&](MatchEvent::Kind kind, uint8_t id) {
        MatchEvent e;
        e.kind = kind;
        e.time_ms = time_ms;
        e.player = id;
        if (const SeenPlayer* p = player(id)) {
            e.name = p->name;
            e.team = p->team;
        }
        return e;
    };
    auto tell = [&](MatchEvent e) {
        if (events) events->push_back(std::move(e));
    };

    switch (bytes[0]) {
        case pkt::ID_WORLD_UPDATE: {
            auto update = read_whole<pkt::WorldUpdate>(bytes);
            if (!update) return;
            for (size_t id = 0; id < players_.size(); ++id) {
                const Vector3f& at = update->entries[id].position;
                // An empty entry shows nothing: the slot is free or out of view.
                if (at == Vector3f{} || !std::isfinite(at.x) || !std::isfinite(at.y) || !std::isfinite(at.z)) continue;
                players_[id].position = at;
            }
            return;
        }
        case pkt::ID_EXISTING_PLAYER: {
            auto e = read_whole<pkt::ExistingPlayer>(bytes);
            if (!e) return;
            note_id(e->player_id);
            if (SeenPlayer* p = player(e->player_id)) {
                p->present = true;
                p->name = e->name.value;
                p->team = e->team;
                p->weapon = e->weapon;
                p->color = color_to_rgb(e->color);
            }
            return;
        }
        case pkt::ID_CREATE_PLAYER: {
            auto c = read_whole<pkt::CreatePlayer>(bytes);
            if (!c) return;
            note_id(c->player_id);
            SeenPlayer* p = player(c->player_id);
            if (!p) return;
            const bool joined = !p->present;
            const bool moved = p->present && p->team != c->team;
            p->present = true;
            p->name = c->name.value;
            p->team = c->team;
            p->weapon = c->weapon;
            if (std::isfinite(c->position.x) && std::isfinite(c->position.y) && std::isfinite(c->position.z))
                p->position = c->position;
            if (joined) tell(event(MatchEvent::Kind::Join, c->player_id));
            if (moved) tell(event(MatchEvent::Kind::TeamChange, c->player_id));
            return;
        }
        case pkt::ID_PLAYER_LEFT: {
            auto left = read_whole<pkt::PlayerLeft>(bytes);
            if (!left) return;
            note_id(left->player_id);
            SeenPlayer* p = player(left->player_id);
            if (!p || !p->present) return;
            tell(event(MatchEvent::Kind::Leave, left->player_id));
            *p = SeenPlayer{};
            return;
        }
        case pkt::ID_SET_COLOR: {
            auto c = read_whole<pkt::SetColor>(bytes);
            if (!c) return;
            note_id(c->player_id);
            if (SeenPlayer* p = player(c->player_id)) p->color = color_to_rgb(c->color);
            return;
        }
        case pkt::ID_CHANGE_WEAPON: {
            auto w = read_whole<pkt::ChangeWeapon>(bytes);
            if (!w) return;
            note_id(w->player_id);
            if (SeenPlayer* p = player(w->player_id)) p->weapon = w->weapon;
            return;
        }
        case pkt::ID_STATE_DATA: {
            auto s = read_whole<pkt::StateData>(bytes);
            if (!s) return;
            recorder_id_ = s->player_id;
            note_id(s->player_id);
            const std::string first = team_name_text(s->team1_name), second = team_name_text(s->team2_name);
            if (!first.empty()) team_names_[0] = first;
            if (!second.empty()) team_names_[1] = second;
            set_score({s->team1_score, s->team2_score}, time_ms, events);
            return;
        }
        case pkt::ID_KILL_ACTION: {
            auto k = read_whole<pkt::KillAction>(bytes);
            if (!k) return;
            note_id(k->victim_id);
            note_id(k->killer_id);
            MatchEvent e = event(MatchEvent::Kind::Kill, k->killer_id);
            if (const SeenPlayer* killer = player(k->killer_id)) e.weapon = killer->weapon;
            e.other = k->victim_id;
            e.detail = k->kill_type;
            if (const SeenPlayer* victim = player(k->victim_id)) {
                e.other_name = victim->name;
                e.where = victim->position;
            }
            tell(std::move(e));
            return;
        }
        case pkt::ID_INTEL_CAPTURE: {
            auto c = read_whole<pkt::IntelCapture>(bytes);
            if (!c) return;
            note_id(c->player_id);
            MatchEvent e = event(MatchEvent::Kind::Capture, c->player_id);
            std::array<uint8_t, 2> score = score_;
            if (e.team < 2 && score[e.team] < 255) score[e.team]++;
            e.detail = c->winning;
            e.score = score;
            tell(std::move(e));
            score_ = score;  // told by the capture itself, not as a change of its own
            score_known_ = true;
            return;
        }
        case pkt::ID_CHAT_MESSAGE: {
            auto c = read_whole<pkt::ChatMessage>(bytes);
            if (!c) return;
            if (c->chat_type != 2) note_id(c->player_id);
            MatchEvent e = event(MatchEvent::Kind::Chat, c->player_id);
            e.detail = c->chat_type;
            e.text = chat_text(*c);
            tell(std::move(e));
            return;
        }
        case pkt::ID_BLOCK_ACTION: {
            auto a = read_whole<pkt::BlockAction>(bytes);
            if (!a) return;
            note_id(a->player_id);
            const SeenPlayer* p = player(a->player_id);
            if (map_.loaded()) apply_block_action(map_, scratch_, a->action, a->cell, p ? p->color : 0);
            if (changes && a->action <= ACTION_GRENADE) changes->push_back({a->cell, a->action == ACTION_BUILD});
            return;
        }
        case pkt::ID_BLOCK_LINE: {
            auto l = read_whole<pkt::BlockLine>(bytes);
            if (!l) return;
            note_id(l->player_id);
            const SeenPlayer* p = player(l->player_id);
            if (map_.loaded()) apply_block_line(map_, l->start, l->end, p ? p->color : 0);
            if (!changes) return;
            if (bounds_.in_bounds(l->start.x, l->start.y, l->start.z) &&
                bounds_.in_bounds(l->end.x, l->end.y, l->end.z)) {
                std::array<Vector3i, MAX_LINE_CELLS> cells;
                const size_t n = line_cells(bounds_, l->start, l->end, cells);
                for (size_t i = 0; i < n; ++i) changes->push_back({cells[i], true});
            } else {
                changes->push_back({l->start, true});
            }
            return;
        }
        default:
            return;  // nothing the summary or the world needs
    }
}

std::string team_label(const MatchState& state, uint8_t team) {
    if (team < 2) return state.team_names()[team];
    return team == TEAM_SPECTATOR ? "spectators" : "team " + std::to_string(int(team));
}
