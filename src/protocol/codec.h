// Reading and writing packet layouts. Each layout (protocol/packets.h) lists
// its fields once through visit(); the same list drives the reader, the
// writer and the size, so the bytes on the wire follow one declaration.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/types.h"
#include "protocol/stream.h"
#include "protocol/transport.h"

// A player name on the wire: 16 bytes, zero-padded; a 16-character name has no terminator.
struct Name16 {
    std::string value;
};

// The rest of the packet.
struct Tail {
    std::string value;
};

// A text followed by one zero byte. Written up to its first zero; read up to
// the first zero byte, or to the end of a packet that has none.
struct ZeroText {
    std::string value;
    size_t length() const { return std::min(value.find('\0'), value.size()); }
};

template <class V, class... T>
void visit_all(V& v, T&... fields) {
    (v(fields), ...);
}

// Declares the fields of a layout, in wire order, once for reading and writing.
#define PACKET_FIELDS(...)                       \
    using is_layout = void;                      \
    template <class V>                           \
    void visit(V& v) {                           \
        visit_all(v __VA_OPT__(, ) __VA_ARGS__); \
    }                                            \
    template <class V>                           \
    void visit(V& v) const {                     \
        visit_all(v __VA_OPT__(, ) __VA_ARGS__); \
    }

template <class T>
concept Visitable = requires {
    typename T::is_layout;
};

template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

class FieldReader {
  public:
    explicit FieldReader(Stream& s) : s_(s) {}
    void operator()(uint8_t& v) { v = s_.read_u8(); }
    void operator()(uint16_t& v) { v = s_.read_u16(); }
    void operator()(uint32_t& v) { v = s_.read_u32(); }
    void operator()(int32_t& v) { v = int32_t(s_.read_u32()); }
    void operator()(float& v) { v = s_.read_f32(); }
    void operator()(Vector3f& v) { (*this)(v.x), (*this)(v.y), (*this)(v.z); }
    void operator()(Vector3i& v) { (*this)(v.x), (*this)(v.y), (*this)(v.z); }
    void operator()(Name16& n) {
        char buf[16] = {};
        if (!s_.read_bytes(buf, 16)) {
            n.value.clear();
            return;
        }
        size_t len = 0;
        while (len < 16 && buf[len]) ++len;
        n.value.assign(buf, len);
    }
    void operator()(Tail& t) { t.value = s_.read_tail(); }
    void operator()(ZeroText& t) {
        const uint32_t left = s_.remaining();
        const void* zero = left ? std::memchr(s_.current(), 0, left) : nullptr;
        const uint32_t length = zero ? uint32_t(static_cast<const uint8_t*>(zero) - s_.current()) : left;
        t.value = s_.read_tail(length);
        if (zero) s_.skip(1);
    }
    template <class T, size_t N>
    void operator()(std::array<T, N>& a) {
        for (auto& e : a) (*this)(e);
    }
    template <Visitable T>
    void operator()(T& t) {
        t.visit(*this);
    }

  private:
    Stream& s_;
};

class FieldWriter {
  public:
    explicit FieldWriter(Stream& s) : s_(s) {}
    void operator()(const uint8_t& v) { s_.write_u8(v); }
    void operator()(const uint16_t& v) { s_.write_u16(v); }
    void operator()(const uint32_t& v) { s_.write_u32(v); }
    void operator()(const int32_t& v) { s_.write_u32(uint32_t(v)); }
    void operator()(const float& v) { s_.write_f32(v); }
    void operator()(const Vector3f& v) { (*this)(v.x), (*this)(v.y), (*this)(v.z); }
    void operator()(const Vector3i& v) { (*this)(v.x), (*this)(v.y), (*this)(v.z); }
    void operator()(const Name16& n) {
        char buf[16] = {};
        n.value.copy(buf, 16);
        s_.write_bytes(buf, 16);
    }
    void operator()(const Tail& t) { s_.write_bytes(t.value.data(), uint32_t(t.value.size())); }
    void operator()(const ZeroText& t) {
        s_.write_bytes(t.value.data(), uint32_t(t.length()));
        s_.write_u8(0);
    }
    template <class T, size_t N>
    void operator()(const std::array<T, N>& a) {
        for (auto& e : a) (*this)(e);
    }
    template <Visitable T>
    void operator()(const T& t) {
        t.visit(*this);
    }

  private:
    Stream& s_;
};

// Counts the bytes of a layout, the tail at its current length.
class FieldSizer {
  public:
    size_t size = 0;
    void operator()(const uint8_t&) { size += 1; }
    void operator()(const uint16_t&) { size += 2; }
    void operator()(const uint32_t&) { size += 4; }
    void operator()(const int32_t&) { size += 4; }
    void operator()(const float&) { size += 4; }
    void operator()(const Vector3f&) { size += 12; }
    void operator()(const Vector3i&) { size += 12; }
    void operator()(const Name16&) { size += 16; }
    void operator()(const Tail& t) { size += t.value.size(); }
    void operator()(const ZeroText& t) { size += t.length() + 1; }
    template <class T, size_t N>
    void operator()(const std::array<T, N>& a) {
        for (auto& e : a) (*this)(e);
    }
    template <Visitable T>
    void operator()(const T& t) {
        t.visit(*this);
    }
};

// Total length of a packet, id byte included.
template <class P>
size_t packet_size(const P& p) {
    FieldSizer sizer;
    p.visit(sizer);
    return 1 + sizer.size;
}

// Reads the fields of P from a stream positioned after the id byte.
template <class P>
P read_packet(Stream& s) {
    P p{};
    FieldReader r(s);
    p.visit(r);
    return p;
}

template <class P>
std::vector<uint8_t> packet_bytes(const P& p) {
    std::vector<uint8_t> bytes(packet_size(p));
    Stream s(bytes.data(), uint32_t(bytes.size()));
    s.write_u8(P::id);
    FieldWriter w(s);
    p.visit(w);
    return bytes;
}

// Reads a whole packet, id byte and all, back into its layout; the id byte is
// skipped, not checked.
template <class P>
P decode_packet(std::span<const uint8_t> bytes) {
    Stream s(bytes.data(), uint32_t(bytes.size()));
    s.read_u8();
    return read_packet<P>(s);
}

// Builds the outgoing packet; every game packet is reliable except WorldUpdate.
template <class P>
OutPacket build_packet(const P& p) {
    return OutPacket(packet_bytes(p), P::reliable);
}

// Layouts that carry no id byte (the messages to the master server): the
// fields alone.
template <class P>
std::vector<uint8_t> layout_bytes(const P& p) {
    FieldSizer sizer;
    p.visit(sizer);
    std::vector<uint8_t> bytes(sizer.size);
    Stream s(bytes.data(), uint32_t(bytes.size()));
    FieldWriter w(s);
    p.visit(w);
    return bytes;
}

template <class P>
OutPacket build_message(const P& p) {
    return OutPacket(layout_bytes(p), P::reliable);
}
