// A game client for tests and operator tools: its own ENet client host, one
// connection to a server (loopback unless the operator names another
// address), every packet through the project's own layouts
// (protocol/packets.h). There is no background thread: nothing happens
// unless service() or one of the waits pumps the host, and every wait is
// bounded by its timeout.
//
//     GameClient client;
//     ASSERT_TRUE(client.connect(port));
//     auto join = client.complete_join({.name = "Tester", .team = 0});
//     ASSERT_TRUE(join.ok) << join.error;
//     client.send(pkt::ChatMessage{join.player_id, 0, {"hello"}});
//     auto chat = client.wait_for(pkt::ID_CHAT_MESSAGE, std::chrono::seconds(2));
#pragma once

#include <enet/enet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/transport.h"
#include "world/map.h"

class GameClient {
  public:
    using Duration = std::chrono::milliseconds;

    struct Received {
        uint8_t channel = 0;
        bool reliable = false;  // the packet carried ENET_PACKET_FLAG_RELIABLE
        std::vector<uint8_t> bytes;
        // When service() took it from the host.
        std::chrono::steady_clock::time_point at{};
        uint8_t id() const { return bytes.empty() ? 0 : bytes[0]; }
    };

    // What the host has put on and taken off the wire so far: UDP datagrams
    // and their bytes, ENet's headers and compression included.
    struct Traffic {
        uint64_t packets_sent = 0, bytes_sent = 0;
        uint64_t packets_received = 0, bytes_received = 0;
    };

    struct JoinOptions {
        std::string name = "Tester";
        uint8_t team = 0;
        uint8_t weapon = 0;
        // Size of the map the server sends (its map_size setting).
        uint16_t map_x = 512, map_y = 512, map_z = 64;
        bool decode_map = true;
        // What to report when the server asks for the client's version.
        uint8_t client_id = 'a';
        std::array<uint8_t, 3> version{0, 1, 0};
        std::string os = "tessark test client";
        Duration timeout{10000};
    };

    struct JoinResult {
        bool ok = false;
        std::string error;            // why it stopped, when not ok
        uint32_t announced_size = 0;  // MapStart
        size_t chunk_count = 0;
        std::vector<uint8_t> vxl;  // the inflated map stream
        std::optional<Map> map;    // decoded, when asked for and possible
        bool version_requested = false;
        pkt::StateData state;
        uint8_t player_id = 0;  // from StateData
    };

    // bind_ip: a loopback address to send from ("127.0.0.1" when null), so a
    // test can appear as different hosts of 127.0.0.0/8.
    explicit GameClient(const char* bind_ip = nullptr);
    ~GameClient();
    GameClient(const GameClient&) = delete;
    GameClient& operator=(const GameClient&) = delete;

    bool valid() const { return host_ != nullptr; }

    // Connects to 127.0.0.1:port and waits for the connection to be up. False
    // when the server refused or nothing came in time; a reason the server
    // gave is then in disconnect_reason().
    bool connect(uint16_t port, uint32_t connect_data = 3, Duration timeout = Duration(3000));
    // Starts connecting to host:port without waiting; service() then brings
    // the answer (connected() or disconnect_reason()). host is an address or
    // a name to resolve. False when it does not resolve or no peer is free.
    bool begin_connect(const std::string& host, uint16_t port, uint32_t connect_data = 3);
    bool connected() const { return connected_; }

    // Sends one client packet, reliable on channel 0 unless told otherwise.
    template <class P>
    bool send(const P& packet, bool reliable = true, uint8_t channel = 0) {
        return send_bytes(packet_bytes(packet), reliable, channel);
    }
    bool send_bytes(const std::vector<uint8_t>& bytes, bool reliable = true, uint8_t channel = 0);

    // Pumps the host: waits up to timeout_ms for the first event, then takes
    // whatever else is waiting. Records every packet and the disconnect.
    void service(uint32_t timeout_ms = 0);

    // The first packet with this id not returned before, waiting for it if
    // needed.
    std::optional<Received> wait_for(uint8_t packet_id, Duration timeout);
    // Waits until the server has ended the connection; its reason code.
    std::optional<uint32_t> wait_disconnect(Duration timeout);
    std::optional<uint32_t> disconnect_reason() const { return disconnect_reason_; }

    // Ends the connection gracefully and waits for the server to confirm.
    void disconnect(Duration timeout = Duration(1000));
    // Asks the server to end the connection and returns; service() brings the
    // confirmation.
    void begin_disconnect();

    const std::vector<Received>& received() const { return received_; }
    size_t count(uint8_t packet_id) const;
    // The newest packet with this id, returned before or not; null when none came.
    const Received* latest(uint8_t packet_id) const;
    // Where the newest WorldUpdate shows the player; nullopt before the first
    // update. An entry that shows nothing reads as (0, 0, 0).
    std::optional<Vector3f> world_position(uint8_t player_id) const;

    void clear_received();
    // Everything received so far, handed over; the client keeps nothing.
    std::vector<Received> take_received();

    // The host's socket, for a caller that waits on many clients at once.
    int socket_fd() const;
    Traffic traffic() const;

    // The join sequence from the client's side: MapStart and the MapChunks
    // (inflated and decoded), the VersionResponse when asked, StateData, then
    // the join request with the given name, team and weapon.
    JoinResult complete_join(const JoinOptions& options);

  private:
    void record(const ENetEvent& event);
    std::optional<size_t> wait_index(uint8_t packet_id, Duration timeout);

    EnetHostPtr host_;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    std::optional<uint32_t> disconnect_reason_;
    std::vector<Received> received_;
    std::vector<bool> taken_;  // parallel to received_: returned by wait_for
};

// Raw datagrams to the game port (the query messages), from a socket of its own.
class UdpProbe {
  public:
    UdpProbe();
    ~UdpProbe();
    UdpProbe(const UdpProbe&) = delete;
    UdpProbe& operator=(const UdpProbe&) = delete;

    bool send(uint16_t port, const std::string& bytes);
    // The next datagram that arrives within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

// Sends one datagram to 127.0.0.1:port and returns the first answer, if any.
std::optional<std::string> udp_query(uint16_t port, const std::string& bytes,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
