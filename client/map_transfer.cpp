/*
 * Turns the packets of a map transfer into a compressed stream, and that stream into a Map.
 * JoinReader::feed() gathers the chunks and the state; the caller then passes the gathered bytes
 * to inflate_map() and its output to decode_map().
 */
#include "client/map_transfer.h"

#include <zlib.h>

#include "protocol/codec.h"

// Appends to out and does not clear it, so a failure can leave the part inflated so far.
bool inflate_map(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& error) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        error = "inflateInit failed";
        return false;
    }
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    int rc = Z_OK;
    uint8_t buffer[65536];
    while (rc != Z_STREAM_END) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        // A full buffer may mean more output is pending, so exactly 65536 bytes out earns another
        // pass even with no input left.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        error = "map stream does not inflate (zlib " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

std::optional<Map> decode_map(const std::vector<uint8_t>& vxl, uint16_t x, uint16_t y, uint16_t z) {
    Map m;
    m.size_x = x;
    m.size_y = y;
    m.size_z = z;
    if (!map_decode_vxl(m, vxl.data(), vxl.size())) return std::nullopt;
    return m;
}

// A MapStart restarts the reader in any state, even mid-transfer or after StateData, so one reader
// can serve successive maps.
JoinReader::Step JoinReader::feed(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return Step::Other;
    const uint8_t id = bytes[0];
    if (id == pkt::ID_MAP_START) {
        *this = JoinReader();
        started_ = true;
        announced_size_ = decode_packet<pkt::MapStart>(bytes).size;
        return Step::MapStart;
    }
    // Everything else belongs to a transfer only between its MapStart and its StateData.
    if (!started_ || done_) return Step::Other;
    switch (id) {
        case pkt::ID_MAP_CHUNK:
            compressed_.insert(compressed_.end(), bytes.begin() + 1, bytes.end());
            chunk_count_++;
            return Step::MapChunk;
        case pkt::ID_VERSION_REQUEST:
            return Step::VersionRequest;
        case pkt::ID_STATE_DATA:
            state_ = decode_packet<pkt::StateData>(bytes);
            done_ = true;
            return Step::StateData;
        default:
            return Step::Other;
    }
}
