// Where a copy of what everyone in the game receives may go (the match
// recorder). Installed in the Server record; the broadcasts hand it each
// packet as sent, sharing its bytes, so the sending copies nothing.
#pragma once

struct Server;
class OutPacket;

class PacketSink {
  public:
    virtual ~PacketSink() = default;
    // Called under the server lock with a packet a spectator in the game receives.
    virtual void on_broadcast(Server& server, const OutPacket& packet) = 0;
};
