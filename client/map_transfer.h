// The map and the game state as a joining client receives them: MapStart,
// the MapChunks, VersionRequest and StateData, read one packet at a time so
// that a caller driving many clients never waits on one of them; and the
// inflate and decode of the map stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "world/map.h"

// Inflates the compressed map stream whole. False, with the reason, when it
// is not one complete zlib stream.
bool inflate_map(const std::vector<uint8_t>& compressed, std::vector<uint8_t>& vxl, std::string& error);
// Decodes an inflated stream for a world of the given size; nullopt when it
// does not decode as one.
std::optional<Map> decode_map(const std::vector<uint8_t>& vxl, uint16_t x, uint16_t y, uint16_t z);

class JoinReader {
  public:
    enum class Step {
        Other,           // not part of the transfer (or before its MapStart)
        MapStart,        // a transfer began; an earlier one is dropped
        MapChunk,        // more of the map
        VersionRequest,  // the server asks for the client's version
        StateData,       // the game state: the transfer is over
    };

    // Takes one received packet, id byte first.
    Step feed(const std::vector<uint8_t>& bytes);

    bool started() const { return started_; }
    bool done() const { return done_; }
    uint32_t announced_size() const { return announced_size_; }
    size_t chunk_count() const { return chunk_count_; }
    // The chunks hold exactly what MapStart announced.
    bool complete() const { return compressed_.size() == announced_size_; }
    const std::vector<uint8_t>& compressed() const { return compressed_; }
    std::vector<uint8_t> take_compressed() { return std::move(compressed_); }
    const pkt::StateData& state() const { return state_; }

  private:
    bool started_ = false, done_ = false;
    uint32_t announced_size_ = 0;
    size_t chunk_count_ = 0;
    std::vector<uint8_t> compressed_;
    pkt::StateData state_;
};
