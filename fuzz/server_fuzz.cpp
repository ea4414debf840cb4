// Drives the whole server through the unit fixture: the input is a program of
// connects, leaves, packets of every id from any peer, clock steps, loop
// passes, staff roles and backlogs, run against a server with a small map,
// the real dispatch and command tables, a settable clock and a capture
// instead of the network. After every step the books must still balance.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "core/server.h"
#include "fixture.h"
#include "log/log.h"
#include "protocol/packets.h"
#include "run/connection.h"
#include "run/dispatch.h"
#include "run/loop.h"
#include "world/map.h"
#include "world/world.h"

namespace {

constexpr size_t PEERS = 40;        // more than the player limit, so refusals happen too
constexpr size_t MAX_STEPS = 3000;  // per input, so no input runs for long
// The ids clients send, and WorldUpdate, which they do not.
constexpr uint8_t CLIENT_IDS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 17, 28, 29, 30, 34};

// The input, read a byte at a time; zeros once it is used up.
class Program {
  public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out;
        while (n-- > 0 && more()) out.push_back(byte());
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A scratch folder with a small flat map and its settings, made once; in
// memory where there is such a place, as the ban list is written durably.
struct Files {
    std::string dir, map, bans;
    Files() {
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/tessark-fuzz-XXXXXX" : "/tmp/tessark-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
        map = dir + "/flat";
        bans = dir + "/Bans.json";
        TestServer t;
        t.make_flat_map(16, 16, 64, 60);
        std::vector<uint8_t> vxl = map_write_vxl(t.server.match.map);
        write(map + ".vxl", std::string(vxl.begin(), vxl.end()));
        write(map + ".json",
              R"({"map_size": [16, 16, 64], "team1_start": [1, 1], "team1_end": [6, 6],)"
              R"( "team2_start": [9, 9], "team2_end": [14, 14], "fog_color": [128, 232, 255], "author": "fuzz"})");
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
        fclose(f);
    }
};

void check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "broken: %s\n", what);
    abort();
}

// What must hold between any two events.
void check_books(Server& server) {
    size_t with_peer = 0;
    std::array<size_t, 2> on_team{};
    for (uint32_t id = 0; id < MAX_PLAYERS; ++id) {
        Player* p = server.players.get(id);
        if (!p) continue;
        check(p->id == id, "a record sits in the slot of its id");
        if (!p->peer) {
            check(p->state == STATE_LEFT, "a record without a connection has left");
            continue;
        }
        check(player_of_peer(server, p->peer) == p, "a connection leads to its record");
        with_peer++;
        if (p->team < 2) on_team[p->team]++;
    }
    for (const auto& gone : server.departed)
        check(gone && !gone->peer && gone->state == STATE_LEFT, "a departed record has no connection");
    check(server.connected_count == with_peer, "connected count");
    check(server.match.team_player_count[0] == on_team[0] && server.match.team_player_count[1] == on_team[1],
          "team counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Files files;
    // The server's log and its ERROR lines are thrown away, unless
    // TESSARK_FUZZ_LOG asks to see them.
    static FILE* quiet = getenv("TESSARK_FUZZ_LOG") ? stdout : fopen("/dev/null", "w");
    Files::write(files.bans, R"({"Bans": []})");  // every input starts with no bans

    Program program(data, size);
    TestServer t;
    log_set_output(quiet);
    log_set_error_output(quiet);
    Server& server = t.server;
    server.bans_path = files.bans;
    server.config.map_list = {files.map};
    build_packet_handlers(server);
    build_command_registry(server);
    const uint32_t mode = program.byte() & 2;  // ctf or babel
    server.config.server_name = "fuzz";
    server.config.gamemode = uint8_t(mode);
    if (world_reset(server, 32, false) != WorldResetOutcome::Ready) abort();
    server.match.score_limit = uint8_t(1 + program.byte() % 10);

    std::array<ENetPeer, PEERS> peers{};
    std::array<bool, PEERS> ever_connected{};
    for (size_t i = 0; i < PEERS; ++i) peers[i].address.host = ENET_HOST_TO_NET_32(0x7F000001u + uint32_t(i % 5));

    for (size_t step = 0; step < MAX_STEPS && program.more(); ++step) {
        const uint8_t op = program.byte();
        ENetPeer* peer = &peers[program.byte() % PEERS];
        const size_t slot = size_t(peer - peers.data());
        switch (op % 10) {
            case 0: {  // a connection, as the host reports it for a free peer
                if (player_of_peer(server, peer)) break;
                const uint8_t v = program.byte();
                handle_connect(server, peer, v < 240 ? 3u : v);
                ever_connected[slot] = true;
                break;
            }
            case 1:  // a disconnect event, for any peer that ever connected
                if (ever_connected[slot]) handle_disconnect(server, peer);
                break;
            case 2:
            case 3: {  // a packet of a client id, whatever its bytes
                std::vector<uint8_t> bytes = program.bytes(program.byte() % 64);
                bytes.insert(bytes.begin(), CLIENT_IDS[program.byte() % std::size(CLIENT_IDS)]);
                handle_receive(server, peer, bytes.data(), bytes.size());
                break;
            }
            case 4: {  // any packet at all, empty ones too
                std::vector<uint8_t> bytes = program.bytes(program.byte());
                handle_receive(server, peer, bytes.empty() ? nullptr : bytes.data(), bytes.size());
                break;
            }
            case 5: {  // time passes, in small or large steps, or the clock is set back
                const uint16_t n = program.u16();
                switch (n % 4) {
                    case 0:
                        t.clock->advance_ns(uint64_t(n) * 1000);
                        break;
                    case 1:
                        t.clock->advance_ns(uint64_t(n) * 1'000'000);
                        break;
                    case 2:
                        t.clock->advance_ns(uint64_t(n) * 100'000'000);
                        break;
                    default:
                        t.clock->set_ns(t.clock->now_ns() - uint64_t(n) * 1'000'000);
                        break;
                }
                break;
            }
            case 6:
            case 7: {  // passes of the loop, time moving up to two frames after each
                const int passes = 1 + program.byte() % 8;
                const uint64_t between = uint64_t(program.byte()) * 130'000;
                for (int i = 0; i < passes; ++i) {
                    loop_pass(server);
                    t.clock->advance_ns(between);
                }
                break;
            }
            case 8:  // a guard or trusted login, so staff commands and checks run
                if (Player* p = player_of_peer(server, peer)) p->permissions ^= 1u << (program.byte() % 2);
                break;
            case 9: {  // a peer falls behind, or catches up
                const uint16_t n = program.u16();
                t.capture->backlogs[peer] = Backlog{size_t(n) * 8, size_t(n) * 1024};
                break;
            }
        }
        check_books(server);
        if (t.capture->sent.size() > 100000) t.capture->sent.clear();
    }
    return 0;
}
