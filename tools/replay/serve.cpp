#include "serve.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "core/map_cache.h"
#include "log/log.h"
#include "playback.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/transport.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t HOST_CHANNELS = 2;
// Nothing a viewer sends needs more; ENet drops larger packets unread.
constexpr size_t VIEWER_PACKET_LIMIT = 4096;
// Map chunks waiting for a viewer, at most, as the game server keeps it.
constexpr size_t CHUNK_BACKLOG_BYTES = 16 * MAP_CHUNK_SIZE;
// A viewer that falls this far behind is given no more until it catches up.
constexpr size_t PLAY_BACKLOG_BYTES = 4u << 20;
// Packets one viewer is given per pass, so a burst of old packets after a
// long wait shares the loop with the others.
constexpr size_t PACKETS_PER_PASS = 2048;
constexpr size_t EVENTS_PER_PASS = 1024;
// Records a viewer's reader passes by per pass on its way to the start.
constexpr size_t SEEK_RECORDS_PER_PASS = 4096;
constexpr uint32_t PASS_WAIT_MS = 5;

struct Viewer {
    enum class Phase { Map, Joining, Seeking, Playing, Ended } phase = Phase::Map;
    size_t next_chunk = 0;
    bool announced = false;
    size_t after_state = 0;  // the keyframe packets given once the viewer joins
    RecordStream stream;
    Clock::time_point started{};
};

std::array<uint8_t, 10> name_bytes(const std::string& name) {
    std::array<uint8_t, 10> out{};
    std::copy_n(name.begin(), std::min(name.size(), out.size()), out.begin());
    return out;
}

// A game state of the header's words, for a recording whose keyframe has none.
std::vector<uint8_t> header_state(const StartPoint& start) {
    pkt::StateData d;
    d.player_id = start.viewer_id;
    d.team1_name = name_bytes(start.info.team_names[0]);
    d.team2_name = name_bytes(start.info.team_names[1]);
    d.score_limit = 10;
    d.intel1.fill(0xFF);
    d.intel2.fill(0xFF);
    return packet_bytes(d);
}

class ReplayServer {
  public:
    ReplayServer(const ServeOptions& options, StartPoint start, EnetHostPtr host)
        : options_(options), start_(std::move(start)), transport_(std::move(host)) {}

    void pass() {
        ENetHost* host = transport_.host();
        ENetEvent event;
        for (size_t handled = 0; handled < EVENTS_PER_PASS; ++handled) {
            if (enet_host_service(host, &event, handled == 0 ? PASS_WAIT_MS : 0) <= 0) break;
            on_event(event);
        }
        for (auto& [peer, viewer] : viewers_) step(peer, *viewer);
        // The transport holds what was sent until it is released.
        transport_.release_all();
        enet_host_flush(host);
    }

    void close() { close_peers(transport_.host(), REASON_SERVER_STOPPING, 1000); }

  private:
    void on_event(const ENetEvent& event) {
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                if (event.data != PROTOCOL_VERSION) {
                    transport_.disconnect_now(event.peer, REASON_WRONG_PROTOCOL);
                } else if (viewers_.size() >= options_.max_viewers) {
                    transport_.disconnect_now(event.peer, REASON_SERVER_FULL);
                    log_warning("A viewer was turned away: %zu are watching already", viewers_.size());
                } else {
                    viewers_[event.peer] = std::make_unique<Viewer>();
                    log_info("Viewer %zu connected", viewers_.size());
                }
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                if (viewers_.erase(event.peer)) log_info("A viewer left; %zu watching", viewers_.size());
                break;
            case ENET_EVENT_TYPE_RECEIVE: {
                EnetPacketPtr packet(event.packet);
                auto it = viewers_.find(event.peer);
                // Only the join request matters; the rest of what a viewer says is not read.
                if (it != viewers_.end() && packet->dataLength > 0 && packet->data[0] == pkt::ID_EXISTING_PLAYER)
                    on_join(event.peer, *it->second);
                break;
            }
            case ENET_EVENT_TYPE_NONE:
                break;
        }
    }

    void send(ENetPeer* peer, std::vector<uint8_t> bytes) {
        if (bytes.empty()) return;
        const bool reliable = bytes[0] != pkt::ID_WORLD_UPDATE;
        transport_.send(peer, GAME_CHANNEL, OutPacket(std::move(bytes), reliable));
    }

    void step(ENetPeer* peer, Viewer& viewer) {
        switch (viewer.phase) {
            case Viewer::Phase::Map:
                return send_map(peer, viewer);
            case Viewer::Phase::Seeking:
                return seek(viewer);
            case Viewer::Phase::Playing:
                return play(peer, viewer);
            case Viewer::Phase::Joining:
            case Viewer::Phase::Ended:
                return;
        }
    }

    // MapStart, the chunks as the viewer takes them, the version request, and
    // the keyframe up to its game state.
    void send_map(ENetPeer* peer, Viewer& viewer) {
        const CompressedMap& map = *start_.chunks;
        if (!viewer.announced) {
            pkt::MapStart announce;
            announce.size = map.total;
            send(peer, packet_bytes(announce));
            viewer.announced = true;
        }
        while (viewer.next_chunk < map.chunks.size()) {
            if (transport_.backlog(peer).bytes >= CHUNK_BACKLOG_BYTES) return;
            transport_.send(peer, GAME_CHANNEL, map.chunks[viewer.next_chunk++]);
        }
        send(peer, packet_bytes(pkt::VersionRequest{}));
        bool state_sent = false;
        size_t i = 0;
        while (i < start_.keyframe.size() && !state_sent) {
            state_sent = !start_.keyframe[i].empty() && start_.keyframe[i][0] == pkt::ID_STATE_DATA;
            send(peer, for_viewer(start_.keyframe[i++], start_));
        }
        if (!state_sent) {
            send(peer, header_state(start_));
            i = 0;  // a keyframe without a game state is given whole after the join
        }
        viewer.after_state = i;
        viewer.phase = Viewer::Phase::Joining;
    }

    // The viewer's join request: the rest of the keyframe, the viewer itself
    // as a spectator, and the playback from the keyframe's time on.
    void on_join(ENetPeer* peer, Viewer& viewer) {
        if (viewer.phase != Viewer::Phase::Joining) return;
        for (size_t i = viewer.after_state; i < start_.keyframe.size(); ++i)
            send(peer, for_viewer(start_.keyframe[i], start_));
        pkt::CreatePlayer self;
        self.player_id = start_.viewer_id;
        self.team = TEAM_SPECTATOR;
        self.position = {float(start_.size_x) / 2, float(start_.size_y) / 2,
                         float(std::max(0, start_.top_z_centre - 10))};
        self.name.value = "Viewer";
        send(peer, packet_bytes(self));
        if (!viewer.stream.open(options_.path, start_)) {
            log_warning("The recording no longer opens; the viewer sees nothing more");
            viewer.phase = Viewer::Phase::Ended;
            return;
        }
        viewer.phase = Viewer::Phase::Seeking;
        log_info("A viewer joined; playing from %s", clock_text(start_.time_ms).c_str());
    }

    // The viewer's reader brought to the start, a share of it per pass; the
    // playback's clock starts once it is there.
    void seek(Viewer& viewer) {
        if (!viewer.stream.catch_up(SEEK_RECORDS_PER_PASS)) return;
        viewer.started = Clock::now();
        viewer.phase = Viewer::Phase::Playing;
    }

    // The records that are due by now, at the playback's speed.
    void play(ENetPeer* peer, Viewer& viewer) {
        const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - viewer.started).count();
        const double due = playback_position_ms(start_, elapsed_ms, options_.speed);
        for (size_t sent = 0; sent < PACKETS_PER_PASS; ++sent) {
            if (transport_.backlog(peer).bytes >= PLAY_BACKLOG_BYTES) return;
            const Record* r = viewer.stream.peek();
            if (!r) {
                pkt::ChatMessage end;
                end.player_id = start_.viewer_id;
                end.chat_type = 2;
                end.text.value = REPLAY_END_TEXT;
                send(peer, packet_bytes(end));
                viewer.phase = Viewer::Phase::Ended;
                log_info("A viewer has seen the whole recording");
                return;
            }
            if (double(r->time_ms) > due) return;
            // Keyframes and worlds are for starting; the viewer has its start.
            if (r->kind == uint8_t(RecordKind::Packet)) send(peer, for_viewer(r->payload, start_));
            viewer.stream.pop();
        }
    }

    const ServeOptions& options_;
    StartPoint start_;
    EnetTransport transport_;
    std::map<ENetPeer*, std::unique_ptr<Viewer>> viewers_;
};

// True once standard input has ended (it is read and dropped).
bool input_ended() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) return false;
    if (fd.revents & (POLLNVAL)) return false;  // no input at all: nothing to end
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace

int serve_recording(const ServeOptions& options, const std::atomic<bool>& stop) {
    StartPoint start;
    std::string error;
    if (!find_start(options.path, options.from_ms, start, error)) {
        log_failure("Cannot play %s: %s", options.path.c_str(), error.c_str());
        return 1;
    }
    if (enet_initialize() != 0) {
        log_failure("Failed to initialise ENet");
        return 1;
    }
    ENetAddress address{};
    address.port = options.port;
    if (enet_address_set_host_ip(&address, options.address.c_str()) != 0) {
        log_failure("Not an address to listen on: %s", options.address.c_str());
        enet_deinitialize();
        return 2;
    }
    int status = 0;
    {
        EnetHostPtr host(enet_host_create(&address, options.max_viewers, HOST_CHANNELS, 0, 0));
        if (!host) {
            log_failure("Could not open UDP port %s:%u", options.address.c_str(), unsigned(options.port));
            status = 1;
        } else {
            host->maximumPacketSize = VIEWER_PACKET_LIMIT;
            if (!use_datagram_compression(host.get())) log_warning("Compress with range coder failed");
            log_status("Playing %s on %s:%u at %gx speed, from the keyframe at %s (viewers are #%d)",
                       options.path.c_str(), options.address.c_str(), unsigned(options.port), options.speed,
                       clock_text(start.time_ms).c_str(), int(start.viewer_id));
            ReplayServer server(options, std::move(start), std::move(host));
            while (!stop.load() && !input_ended()) server.pass();
            log_status("Stopping");
            server.close();
        }
    }
    enet_deinitialize();
    return status;
}
