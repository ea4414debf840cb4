#include "protocol/range_coder.h"

#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The model is ENet's, kept in other shapes. A byte is coded in the context
// of the two bytes before it (order 2); a symbol that context has not seen
// yet is coded as an escape and the byte tried after the one byte before it
// (order 1), and then alone (order 0, where every value has a count of at
// least one). A symbol's share of its context is its count over the
// context's total; the symbols of lower value come before it. The counts
// grow as symbols are seen and are halved when a context grows too big, and
// the whole model starts again once it holds as many symbols as ENet's fixed
// table does.

namespace {

constexpr uint32_t RANGE_TOP = 1u << 24;
constexpr uint32_t RANGE_BOTTOM = 1u << 16;
// How much a symbol's count and the escape count grow: order 0, and orders 1 and 2.
constexpr unsigned ROOT_DELTA = 3;
constexpr unsigned ROOT_ESCAPES = 1;
constexpr unsigned SUB_DELTA = 2;
constexpr unsigned SUB_ESCAPE_DELTA = 5;
// Past these a context's counts are halved.
constexpr unsigned ROOT_COUNT_LIMIT = 0xFF - 2 * ROOT_DELTA + 1;
constexpr unsigned SUB_COUNT_LIMIT = 0xFF - 2 * SUB_DELTA;
constexpr unsigned TOTAL_LIMIT = RANGE_BOTTOM - 0x100;
// ENet's table holds 4096 symbols and starts again two short of it.
constexpr size_t SYMBOL_LIMIT = 4096 - 2;
// Symbols a context keeps in a short list before it needs a full table.
constexpr unsigned SHORT_LIST = 16;

// The counts of all 256 values, with the sum of each run of 16, so that the
// sum below a value takes one group sum and one partial run.
struct Dense {
    alignas(16) uint8_t counts[256];
    alignas(16) uint16_t groups[16];
};

// An order-1 or order-2 context: its first symbols in a short list, all of
// them in a full table once the list has overflowed. Most contexts see few
// symbols, and a short list costs two stores to set up.
struct Context {
    uint16_t escapes;
    uint16_t total;
    uint8_t size;   // values in the short list
    int16_t dense;  // the full table once the list has overflowed, else -1
    alignas(16) uint8_t values[SHORT_LIST];
    alignas(16) uint8_t counts[SHORT_LIST];  // 0 past size
};

// An order-1 context also knows, for each value it has seen, the order-2
// context of its byte and that value. Found by the value, not by its place
// in the list: the next byte's context is then known without waiting for
// this byte's search.
struct Order1 {
    Context c;
    uint16_t child[256];  // valid where the context counts the value
};

// Plain 16-byte stores: they are read back at once as 16 bytes, which a
// string store would make wait.
void zero16(void* at) {
#ifdef __SSE2__
    _mm_store_si128(static_cast<__m128i*>(at), _mm_setzero_si128());
#else
    std::memset(at, 0, 16);
#endif
}

void clear(Dense& d) {
    static_assert(sizeof(Dense) == 18 * 16);
    auto* at = reinterpret_cast<uint8_t*>(&d);
    // Written out: a loop of them would be turned back into a string store.
    zero16(at), zero16(at + 16), zero16(at + 32), zero16(at + 48), zero16(at + 64), zero16(at + 80);
    zero16(at + 96), zero16(at + 112), zero16(at + 128), zero16(at + 144), zero16(at + 160), zero16(at + 176);
    zero16(at + 192), zero16(at + 208), zero16(at + 224), zero16(at + 240), zero16(at + 256), zero16(at + 272);
}

#ifdef __SSE2__
// Adds delta to one lane of 16 bytes. Written as a whole 16 bytes: the next
// look-up reads them as 16 bytes, and a load that spans a narrower store
// still in flight waits for it to land.
void add_lane8(uint8_t* run, unsigned lane, unsigned delta) {
    auto* at = reinterpret_cast<__m128i*>(run);
    const __m128i hit = _mm_cmpeq_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm_set1_epi8(int8_t(lane)));
    _mm_store_si128(at, _mm_add_epi8(_mm_load_si128(at), _mm_and_si128(hit, _mm_set1_epi8(int8_t(delta)))));
}

void add_lane16(uint16_t* run, unsigned lane, unsigned delta) {
    auto* at = reinterpret_cast<__m128i*>(run);
    const __m128i hit = _mm_cmpeq_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(int16_t(lane)));
    _mm_store_si128(at, _mm_add_epi16(_mm_load_si128(at), _mm_and_si128(hit, _mm_set1_epi16(int16_t(delta)))));
}

// Sets one lane of 16 bytes, as a whole 16 bytes.
void set_lane8(uint8_t* run, unsigned lane, unsigned value) {
    auto* at = reinterpret_cast<__m128i*>(run);
    const __m128i hit = _mm_cmpeq_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm_set1_epi8(int8_t(lane)));
    const __m128i old = _mm_load_si128(at);
    _mm_store_si128(at, _mm_or_si128(_mm_andnot_si128(hit, old), _mm_and_si128(hit, _mm_set1_epi8(int8_t(value)))));
}
#else
void add_lane8(uint8_t* run, unsigned lane, unsigned delta) { run[lane] = uint8_t(run[lane] + delta); }
void add_lane16(uint16_t* run, unsigned lane, unsigned delta) { run[lane] = uint16_t(run[lane] + delta); }
void set_lane8(uint8_t* run, unsigned lane, unsigned value) { run[lane] = uint8_t(value); }
#endif

void add(Dense& d, unsigned v, unsigned delta) {
    add_lane8(d.counts + (v & ~15u), v & 15, delta);
    add_lane16(d.groups + (v >> 4 & 8), v >> 4 & 7, delta);
}

// The sum of the counts of the values below v.
uint32_t under(const Dense& d, unsigned v) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i group = _mm_set1_epi16(int16_t(v >> 4));
    const __m128i lo = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(d.groups)),
                                     _mm_cmplt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), group));
    const __m128i hi = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(d.groups + 8)),
                                     _mm_cmplt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), group));
    __m128i wide = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero)),
                                 _mm_add_epi32(_mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)));
    wide = _mm_add_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
    wide = _mm_add_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i run = _mm_load_si128(reinterpret_cast<const __m128i*>(d.counts + (v & ~15u)));
    const __m128i below = _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                         _mm_set1_epi8(int8_t(v & 15)));
    const __m128i sad = _mm_sad_epu8(_mm_and_si128(run, below), zero);
    return uint32_t(_mm_cvtsi128_si32(wide)) + uint32_t(_mm_cvtsi128_si32(sad)) + uint32_t(_mm_extract_epi16(sad, 4));
#else
    uint32_t sum = 0;
    for (unsigned g = 0; g < (v >> 4); ++g) sum += d.groups[g];
    for (unsigned u = v & ~15u; u < v; ++u) sum += d.counts[u];
    return sum;
#endif
}

// Halves every count (a count never falls to 0) and returns their sum.
uint32_t halve(Dense& d) {
    uint32_t total = 0;
    for (unsigned g = 0; g < 16; ++g) {
        unsigned sum = 0;
        for (unsigned u = g * 16; u < g * 16 + 16; ++u) {
            d.counts[u] = uint8_t(d.counts[u] - (d.counts[u] >> 1));
            sum += d.counts[u];
        }
        d.groups[g] = uint16_t(sum);
        total += sum;
    }
    return total;
}

// Where v is in a short list (-1: not there), and the sum of the counts below it.
int find(const Context& c, unsigned v, uint32_t& below_sum) {
#ifdef __SSE2__
    const __m128i values = _mm_load_si128(reinterpret_cast<const __m128i*>(c.values));
    const __m128i counts = _mm_load_si128(reinterpret_cast<const __m128i*>(c.counts));
    const __m128i bias = _mm_set1_epi8(int8_t(0x80));
    const __m128i key = _mm_set1_epi8(int8_t(v));
    // Unsigned order through the signed compare.
    const __m128i lower = _mm_cmplt_epi8(_mm_xor_si128(values, bias), _mm_xor_si128(key, bias));
    const __m128i sad = _mm_sad_epu8(_mm_and_si128(counts, lower), _mm_setzero_si128());
    below_sum = uint32_t(_mm_cvtsi128_si32(sad)) + uint32_t(_mm_extract_epi16(sad, 4));
    const unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(values, key))) & ((1u << c.size) - 1);
    return hits ? __builtin_ctz(hits) : -1;
#else
    below_sum = 0;
    int at = -1;
    for (unsigned i = 0; i < c.size; ++i) {
        if (c.values[i] < v) below_sum += c.counts[i];
        if (c.values[i] == v) at = int(i);
    }
    return at;
#endif
}

// range / total as a multiply by 2^64 / total rounded up, which gives the
// quotient exactly for every 32-bit range and total of 2 and more (the
// error stays under 1 / total). The reciprocal depends on the total alone,
// so it is found ahead of the coder's chain, where a division would sit in
// it. Totals of contexts and of the root stay mostly small: those come
// from a table.
constexpr uint32_t RECIPROCALS = 4096;

struct Reciprocals {
    uint64_t of[RECIPROCALS];
    Reciprocals() {
        of[0] = of[1] = 0;  // a total is never under 2
        for (uint32_t t = 2; t < RECIPROCALS; ++t) of[t] = ~uint64_t(0) / t + 1;
    }
};

const Reciprocals reciprocals;

uint64_t reciprocal_of(uint32_t total) {
    return total < RECIPROCALS ? reciprocals.of[total] : ~uint64_t(0) / total + 1;
}

struct Coder {
    uint32_t low = 0;
    uint32_t range = ~0u;
    uint8_t* out;
    uint8_t* end;

    // False when the output would pass its end.
    bool encode(uint32_t under, uint32_t count, uint32_t total) {
        range = uint32_t((unsigned __int128)(range)*reciprocal_of(total) >> 64);
        low += under * range;
        range *= count;
        for (;;) {
            if ((low ^ (low + range)) >= RANGE_TOP) {
                if (range >= RANGE_BOTTOM) break;
                range = -low & (RANGE_BOTTOM - 1);
            }
            if (out >= end) return false;
            *out++ = uint8_t(low >> 24);
            range <<= 8;
            low <<= 8;
        }
        return true;
    }

    bool flush() {
        while (low) {
            if (out >= end) return false;
            *out++ = uint8_t(low >> 24);
            low <<= 8;
        }
        return true;
    }
};

}  // namespace

struct RangeEncoder::Tables {
    Dense root;
    uint16_t root_escapes = 0;
    uint16_t root_total = 0;
    Order1 order1[256];  // by the byte; present where the root counts it
    std::vector<Context> order2 = std::vector<Context>(SYMBOL_LIMIT);
    size_t order2_used = 0;
    // Full tables of the contexts whose short list overflowed: each holds
    // more than SHORT_LIST symbols, so few of them fit under the limit.
    std::vector<Dense> dense = std::vector<Dense>(SYMBOL_LIMIT / (SHORT_LIST + 1) + 1);
    size_t dense_used = 0;
    size_t symbols = 0;

    void start() {
        clear(root);
        root_escapes = ROOT_ESCAPES;
        root_total = ROOT_ESCAPES + 256;
        order2_used = 0;
        dense_used = 0;
        symbols = 1;  // ENet counts its root among the symbols
    }

    static void reset(Context& c) {
        c.escapes = 0;
        c.total = 0;
        c.size = 0;
        c.dense = -1;
        zero16(c.values);
        zero16(c.counts);
    }

    uint16_t new_order2() {
        reset(order2[order2_used]);
        return uint16_t(order2_used++);
    }

    // Counts a value new to a context, moving the context to a full table
    // when its short list is full.
    void count_new(Context& c, unsigned v) {
        if (c.dense >= 0) {
            add(dense[size_t(c.dense)], v, SUB_DELTA);
        } else if (c.size < SHORT_LIST) {
            set_lane8(c.values, c.size, v);
            set_lane8(c.counts, c.size, SUB_DELTA);
            c.size++;
        } else {
            Dense& d = dense[dense_used];
            c.dense = int16_t(dense_used++);
            clear(d);
            for (unsigned i = 0; i < c.size; ++i) add(d, c.values[i], c.counts[i]);
            add(d, v, SUB_DELTA);
        }
    }

    // Codes v in an order-1 or order-2 context: 1 when the context had seen
    // it (coded), 0 when not (an escape coded, v counted now, and for an
    // order-1 context the new order-2 context of the pair in *child), -1
    // when the output is full. The two outcomes are kept apart, each in one
    // run without further tests of it.
    int code(Coder& coder, Context& c, unsigned v, uint16_t* child) {
        uint32_t below = 0;
        if (c.dense < 0) {
            const int at = find(c, v, below);
            if (at >= 0) {
                const uint32_t seen = c.counts[at];
                if (!coder.encode(c.escapes + below, seen, c.total)) return -1;
                add_lane8(c.counts, unsigned(at), SUB_DELTA);
                c.total = uint16_t(c.total + SUB_DELTA);
                if (seen > SUB_COUNT_LIMIT || c.total > TOTAL_LIMIT) halve(c);
                return 1;
            }
        } else {
            Dense& d = dense[size_t(c.dense)];
            const uint32_t seen = d.counts[v];
            if (seen) {
                if (!coder.encode(c.escapes + under(d, v), seen, c.total)) return -1;
                add(d, v, SUB_DELTA);
                c.total = uint16_t(c.total + SUB_DELTA);
                if (seen > SUB_COUNT_LIMIT || c.total > TOTAL_LIMIT) halve(c);
                return 1;
            }
        }
        if (c.escapes > 0 && c.escapes < c.total && !coder.encode(0, c.escapes, c.total)) return -1;
        symbols++;
        if (child) *child = new_order2();
        count_new(c, v);
        c.escapes = uint16_t(c.escapes + SUB_ESCAPE_DELTA);
        c.total = uint16_t(c.total + SUB_ESCAPE_DELTA + SUB_DELTA);
        if (c.total > TOTAL_LIMIT) halve(c);
        return 0;
    }

    void halve(Context& c) {
        uint32_t sum = 0;
        if (c.dense >= 0) {
            sum = ::halve(dense[size_t(c.dense)]);
        } else {
            for (unsigned i = 0; i < c.size; ++i) {
                c.counts[i] = uint8_t(c.counts[i] - (c.counts[i] >> 1));
                sum += c.counts[i];
            }
        }
        c.escapes = uint16_t(c.escapes - (c.escapes >> 1));
        c.total = uint16_t(sum + c.escapes);
    }
};

RangeEncoder::RangeEncoder() : tables_(std::make_unique<Tables>()) {}
RangeEncoder::~RangeEncoder() = default;

size_t RangeEncoder::compress(const ENetBuffer* buffers, size_t count, size_t in_limit, uint8_t* out,
                              size_t out_limit) {
    if (count == 0 || in_limit == 0) return 0;
    Tables& t = *tables_;
    t.start();
    Coder coder{0, ~0u, out, out + out_limit};

    const uint8_t* in = static_cast<const uint8_t*>(buffers[0].data);
    const uint8_t* in_end = in + buffers[0].dataLength;
    size_t next_buffer = 1;
    unsigned order = 0;  // how many bytes before this one the model knows
    unsigned prev = 0;   // the byte before
    uint16_t context2 = 0;

    for (;;) {
        if (in >= in_end) {
            if (next_buffer >= count) break;
            // As ENet's does, this reads a byte even from an empty buffer.
            in = static_cast<const uint8_t*>(buffers[next_buffer].data);
            in_end = in + buffers[next_buffer].dataLength;
            next_buffer++;
        }
        const unsigned v = *in++;
        bool coded = false;

        if (order == 2) {
            const int r = t.code(coder, t.order2[context2], v, nullptr);
            if (r < 0) return 0;
            coded = r > 0;
        }
        if (order >= 1 && !coded) {
            const int r = t.code(coder, t.order1[prev].c, v, &t.order1[prev].child[v]);
            if (r < 0) return 0;
            coded = r > 0;
        }

        if (!coded) {
            const uint32_t seen = t.root.counts[v];
            const uint32_t share = 1 + seen;
            if (!coder.encode(t.root_escapes + v + under(t.root, v), share, t.root_total)) return 0;
            if (!seen) {
                t.symbols++;
                Tables::reset(t.order1[v].c);
            }
            add(t.root, v, ROOT_DELTA);
            t.root_total = uint16_t(t.root_total + ROOT_DELTA);
            if (share > ROOT_COUNT_LIMIT || t.root_total > TOTAL_LIMIT) {
                t.root_escapes = uint16_t(t.root_escapes - (t.root_escapes >> 1));
                t.root_total = uint16_t(halve(t.root) + t.root_escapes + 256);
            }
        }

        // Seen at order 2 means seen at order 1 too: the context is there.
        if (order >= 1) context2 = t.order1[prev].child[v];
        if (order < 2) order++;
        prev = v;
        if (t.symbols >= SYMBOL_LIMIT) {
            t.start();
            order = 0;
        }
    }
    if (!coder.flush()) return 0;
    return size_t(coder.out - out);
}
