// Feeds arbitrary bytes to the Bans.json reader. Nothing may crash or throw;
// a list that loads compiles to covered ranges that agree with its entries,
// and what the server would write back loads again as the same list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bans/ban_store.h"
#include "fuzz_quiet.h"

namespace {

bool in_entry(const BanList::Ranges& r, uint32_t a) {
    return (r.low[0] <= a && a <= r.high[0]) || (r.low[1] <= a && a <= r.high[1]);
}

bool in_covered(const BanList& list, uint32_t a) {
    for (const auto& [low, high] : list.covered)
        if (low <= a && a <= high) return true;
    return false;
}

bool same_ranges(const BanList& a, const BanList& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        for (int k = 0; k < 2; ++k)
            if (a.entries[i].low[k] != b.entries[i].low[k] || a.entries[i].high[k] != b.entries[i].high[k])
                return false;
    return a.covered == b.covered;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    BanFile file = ban_file_parse(text);
    if (file.status != BanFileStatus::Loaded) return 0;
    BanList list;
    list.document = file.document;
    ban_list_compile(list);

    // Covered ranges: sorted, apart, and holding exactly the entries' addresses.
    for (size_t i = 1; i < list.covered.size(); ++i)
        if (list.covered[i].first <= list.covered[i - 1].second + 1ull) std::abort();
    std::vector<uint32_t> probes = {0, 1, 0x7F000001, 0xFFFFFFFF};
    for (const auto& r : list.entries)
        for (int k = 0; k < 2; ++k)
            if (r.low[k] <= r.high[k]) probes.insert(probes.end(), {r.low[k], r.high[k], r.low[k] - 1, r.high[k] + 1});
    if (probes.size() > 400) probes.resize(400);
    for (uint32_t a : probes) {
        bool any = std::any_of(list.entries.begin(), list.entries.end(), [&](auto& r) { return in_entry(r, a); });
        if (any != in_covered(list, a)) std::abort();
    }

    // Written back and read again: the same list.
    BanFile again = ban_file_parse(ban_file_text(list.document));
    if (again.status != BanFileStatus::Loaded) std::abort();
    BanList reread;
    reread.document = again.document;
    ban_list_compile(reread);
    if (!same_ranges(list, reread)) std::abort();
    return 0;
}
