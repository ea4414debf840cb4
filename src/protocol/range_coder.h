#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// An encoder whose output is byte for byte that of ENet's range coder
// (enet_range_coder_compress), so every receiver's stock decoder reads it,
// in about three quarters of the time on a busy world update. ENet's coder
// models each byte after the two bytes before it (then after one, then
// alone, escaping down the orders) and keeps each context's symbols in a
// search tree, walked with a branch at every step. This one keeps the same
// counts in short lists and flat tables and sums them with SIMD compares:
// the model's arithmetic, and so the output, is unchanged.
//
// One encoder per thread: it keeps its tables between calls (each call starts
// the model afresh, as ENet's does).
class RangeEncoder {
  public:
    RangeEncoder();
    ~RangeEncoder();
    RangeEncoder(const RangeEncoder&) = delete;
    RangeEncoder& operator=(const RangeEncoder&) = delete;

    // Codes the bytes of the buffers into out, as ENet's compressor callback
    // does: the coded length, or 0 when it would not fit in out_limit bytes
    // (or there is nothing to code). Like ENet's coder it reads one byte at
    // the data pointer of an empty buffer that follows another.
    size_t compress(const ENetBuffer* buffers, size_t count, size_t in_limit, uint8_t* out, size_t out_limit);

    struct Tables;

  private:
    std::unique_ptr<Tables> tables_;
};
