// Datagrams a server gave its compressor with 32 bots playing (world
// updates, acknowledgements, relayed actions), kept in
// tests/data/recorded_datagrams.bin: per datagram a 32-bit byte count and
// buffer count, then each buffer's length and bytes (all little-endian).
// Read by the coder's tests and its benchmark.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct RecordedDatagram {
    uint32_t bytes = 0;  // as recorded: the sum of the pieces
    std::vector<std::vector<uint8_t>> pieces;
};

inline std::vector<RecordedDatagram> read_recorded_datagrams(const std::string& source_dir) {
    std::ifstream in(source_dir + "/tests/data/recorded_datagrams.bin", std::ios::binary);
    const auto word = [&in] {
        uint8_t b[4] = {};
        in.read(reinterpret_cast<char*>(b), 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    std::vector<RecordedDatagram> out;
    for (;;) {
        RecordedDatagram d;
        d.bytes = word();
        const uint32_t pieces = word();
        if (!in) break;
        for (uint32_t i = 0; i < pieces && in; ++i) {
            std::vector<uint8_t> piece(word());
            in.read(reinterpret_cast<char*>(piece.data()), std::streamsize(piece.size()));
            d.pieces.push_back(std::move(piece));
        }
        if (!in) break;
        out.push_back(std::move(d));
    }
    return out;
}
