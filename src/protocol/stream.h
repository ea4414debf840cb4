// Bounded little-endian reader and writer over a packet's bytes. A read or
// write that does not fit yields zero (or is skipped) and leaves the position
// where it was, so a short packet reads as zeros from its first missing field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// Borrows its buffer and never frees it, so the bytes must outlive the stream. Every method keeps
// position_ at or below length_, and the bounds checks build on that.
class Stream {
  public:
    Stream() = default;
    Stream(uint8_t* data, uint32_t length) : data_(data), length_(length) {}
    // The cast only lets both constructors share one pointer field; read_only_ makes each write
    // return before it touches these bytes.
    Stream(const uint8_t* data, uint32_t length)
        : data_(const_cast<uint8_t*>(data)), length_(length), read_only_(true) {}

    uint32_t position() const { return position_; }
    uint32_t length() const { return length_; }
    uint32_t remaining() const { return length_ > position_ ? length_ - position_ : 0; }
    const uint8_t* current() const { return data_ + position_; }
    // A target past the end is cut to length_: with 10 bytes, 15 becomes 10.
    void set_position(uint32_t p) { position_ = p <= length_ ? p : length_; }
    // Added in 64 bits because a 32-bit sum could wrap: position 8 plus width 0xFFFFFFFF would
    // give 7 and pass.
    bool fits(uint32_t width) const { return uint64_t(position_) + width <= length_; }
    // Skips count bytes when they are there; otherwise stays put.
    bool skip(uint32_t count) {
        if (!fits(count)) return false;
        position_ += count;
        return true;
    }

    uint8_t read_u8() {
        if (!fits(1)) return 0;
        return data_[position_++];
    }
    uint16_t read_u16() {
        if (!fits(2)) return 0;
        const uint8_t* p = data_ + position_;
        position_ += 2;
        return uint16_t(p[0] | (p[1] << 8));
    }
    uint32_t read_u32() {
        if (!fits(4)) return 0;
        const uint8_t* p = data_ + position_;
        position_ += 4;
        // Each byte is widened to unsigned before its shift; a plain uint8_t promotes to signed
        // int, where 0x80 << 24 does not fit.
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    float read_f32() {
        if (!fits(4)) return 0.0f;
        uint32_t bits = read_u32();
        float f;
        // Copies the bit pattern; a cast would convert the integer's value instead.
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // On false the destination is left untouched, so the caller must not rely on its contents.
    bool read_bytes(void* destination, uint32_t count) {
        if (!fits(count)) return false;
        if (count) std::memcpy(destination, data_ + position_, count);
        position_ += count;
        return true;
    }
    // The rest of the packet, at most max_count bytes.
    std::string read_tail(uint32_t max_count = UINT32_MAX) {
        uint32_t n = remaining() < max_count ? remaining() : max_count;
        // Built from pointer and length, so zero bytes inside the tail are kept.
        std::string s(reinterpret_cast<const char*>(data_ + position_), n);
        position_ += n;
        return s;
    }

    void write_u8(uint8_t v) {
        if (!fits(1) || read_only_) return;
        data_[position_++] = v;
    }
    void write_u16(uint16_t v) {
        if (!fits(2) || read_only_) return;
        data_[position_++] = uint8_t(v);
        data_[position_++] = uint8_t(v >> 8);
    }
    void write_u32(uint32_t v) {
        // Checked for all four bytes at once, so a value is never half written.
        if (!fits(4) || read_only_) return;
        uint8_t* p = data_ + position_;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
        position_ += 4;
    }
    void write_f32(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        // The bounds and read-only checks happen in write_u32.
        write_u32(bits);
    }
    void write_bytes(const void* source, uint32_t count) {
        // A refused write gives no signal except an unchanged position.
        if (!fits(count) || read_only_) return;
        if (count) std::memcpy(data_ + position_, source, count);
        position_ += count;
    }

  private:
    uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    uint32_t position_ = 0;
    bool read_only_ = false;
};
