/*
 * Sets up a Server on a manual clock and a recording transport, both owned by the server while the
 * fixture keeps plain pointers for tests to use. Players get their peer from the fixture's own
 * array, indexed by player id, and sent_to finds a player's packets by comparing that address. Log
 * output goes to a temporary file, which take_log reads and then replaces.
 */
#include "fixture.h"

#include <cstring>

#include "game/player_reset.h"
#include "log/log.h"

TestServer::TestServer() {
    auto c = std::make_unique<ManualClock>();
    clock = c.get();
    server.clock = std::move(c);
    auto t = std::make_unique<CaptureTransport>();
    capture = t.get();
    server.transport = std::move(t);
    server.players_max = 32;
    server.running = 1;
    server.start_ns = clock->now_ns();
    server.loop_time_ns = server.start_ns;
    server.last_physics_ns = server.start_ns;
    server.config.team1_name = "Blue";
    server.config.team2_name = "Red";
    server.config.team1_color = Color{255, 0, 0};
    server.config.team2_color = Color{0, 0, 255};
    server.match.score_limit = 10;
    log_file_ = tmpfile();
    log_set_output(log_file_);
}

TestServer::~TestServer() {
    // The log must let go of the file before it is closed, or a later line would be written to a
    // closed stream.
    log_set_output(nullptr);
    if (log_file_) fclose(log_file_);
}

Player& TestServer::add_player(const PlayerSpec& wanted) {
    auto p = std::make_unique<Player>();
    // The same starting record as a real connection: roles, timers and counters.
    reset_player(server, *p, ResetForm::New);
    p->id = wanted.id;
    p->peer = &peers_[wanted.id];
    // The pointer holds the id itself, not an address, so it must never be dereferenced or freed.
    p->peer->data = reinterpret_cast<void*>(uintptr_t(wanted.id));
    p->state = wanted.state;
    p->team = wanted.team;
    p->name = wanted.name.empty() ? "Player" + std::to_string(wanted.id) : wanted.name;
    p->position = wanted.position;
    p->eye = wanted.position;
    p->client_id = wanted.client_id;
    p->ip = {127, 0, 0, 1};
    p->last_periodic_ns = clock->now_ns();
    p->connected_ns = clock->now_ns();
    // Below STATE_SPAWNING, alive stays as reset_player left it.
    if (wanted.state >= STATE_SPAWNING) p->alive = wanted.state == STATE_READY;
    // A player who has left is inserted but not counted. Teams from 2 up count as connected
    // without belonging to a team's total.
    if (wanted.state != STATE_LEFT) {
        server.connected_count++;
        if (wanted.team < 2) server.match.team_player_count[wanted.team]++;
    }
    return server.players.insert(std::move(p));
}

void TestServer::make_flat_map(uint16_t x, uint16_t y, uint16_t z, int floor_z) {
    Map& m = server.match.map;
    m.size_x = x;
    m.size_y = y;
    m.size_z = z;
    m.blocks.assign(size_t(x) * y * z, BLOCK_REMOVED);
    for (int i = 0; i < x; ++i)
        for (int j = 0; j < y; ++j) {
            uint32_t* col = m.column(i, j);
            // Solid from floor_z down to the last level: with z = 64 and floor_z = 62, levels 62
            // and 63 are filled.
            for (int k = floor_z; k < z; ++k) col[k] = BLOCK_DEFAULT_SOLID;
        }
    m.version++;
}

std::vector<SentPacket> TestServer::sent_to(uint8_t id) const {
    std::vector<SentPacket> out;
    for (auto& s : capture->sent)
        if (s.peer == &peers_[id]) out.push_back(s);
    return out;
}

std::vector<SentPacket> TestServer::sent_to(uint8_t id, uint8_t packet_id) const {
    std::vector<SentPacket> out;
    for (auto& s : capture->sent)
        if (s.peer == &peers_[id] && s.id() == packet_id) out.push_back(s);
    return out;
}

void TestServer::deliver(PacketHandler handler, Player& from, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy = bytes;
    Stream s(copy.data(), uint32_t(copy.size()));
    // Skips the packet id, so the handler starts at the first field. An empty packet has no id to
    // skip.
    if (!copy.empty()) s.read_u8();
    handler(server, from, s);
}

std::string TestServer::take_log() {
    std::string out;
    fflush(log_file_);
    long end = ftell(log_file_);
    // The position equals the bytes logged since this file was opened. With none, the file stays
    // in use.
    if (end <= 0) return out;
    out.resize(size_t(end));
    rewind(log_file_);
    size_t n = fread(out.data(), 1, out.size(), log_file_);
    out.resize(n);
    fclose(log_file_);
    // A new file starts empty, so the next call returns only later lines. The log is pointed at it
    // at once because the old stream is closed.
    log_file_ = tmpfile();
    log_set_output(log_file_);
    return out;
}
