/*
 * Applies one change to the ban list, an append, an erase by position or a whole replacement, and
 * records what is needed to take it back. The document functions work on the JSON alone; the list
 * functions call them for appends and erases and keep the entries and keys vectors in step, so
 * that position i means the same ban in all three. Undo reads the kind stored when the change was
 * applied, and expects the list as that change left it.
 */
#include "bans/ban_edits.h"

#include <utility>

namespace {

using nlohmann::ordered_json;

// A missing "Bans" key would be inserted as null and get_ref would then throw, so the document has
// to satisfy ban_change_fits first.
ordered_json::array_t& bans_of(ordered_json& document) { return document["Bans"].get_ref<ordered_json::array_t&>(); }

// Moves the elements at the ascending positions out of v, in one pass.
template <class T>
void take_out(std::vector<T>& v, const std::vector<size_t>& indices, std::vector<T>& removed) {
    if (indices.empty()) return;
    removed.reserve(indices.size());
    // Nothing before the first index moves. With {a, b, c, d, e} and indices {1, 3}, b and d go to
    // removed, c and e close up to {a, c, e}, and to ends at 3, the new size.
    size_t to = indices.front(), next = 0;
    for (size_t from = indices.front(); from < v.size(); ++from) {
        if (next < indices.size() && indices[next] == from) {
            removed.push_back(std::move(v[from]));
            ++next;
        } else {
            v[to++] = std::move(v[from]);
        }
    }
    v.resize(to);
}

// Puts removed elements back at their positions, in one pass from the end.
template <class T>
void put_back(std::vector<T>& v, const std::vector<size_t>& indices, std::vector<T>& removed) {
    if (indices.empty()) return;
    const size_t kept = v.size();
    v.resize(kept + removed.size());
    size_t from = kept, next = indices.size();
    // Running from the back means no element is overwritten before it has moved. {a, c, e} with b
    // and d for {1, 3} fills slot 4 with e, 3 with d, 2 with c and 1 with b, then stops.
    for (size_t to = v.size(); to-- > indices.front();) {
        if (next > 0 && indices[next - 1] == to) {
            v[to] = std::move(removed[--next]);
        } else {
            v[to] = std::move(v[--from]);
        }
    }
    removed.clear();
}

}  // namespace

BanChange BanChange::append(ordered_json entry) {
    BanChange change;
    change.kind = Kind::Append;
    change.value = std::move(entry);
    return change;
}

BanChange BanChange::erase(std::vector<size_t> indices) {
    BanChange change;
    change.kind = Kind::Erase;
    change.indices = std::move(indices);
    return change;
}

BanChange BanChange::replace(ordered_json document) {
    BanChange change;
    change.kind = Kind::Replace;
    change.value = std::move(document);
    return change;
}

bool ban_change_fits(const ordered_json& document, const BanChange& change) {
    if (change.kind == BanChange::Kind::Replace) return true;
    auto bans = document.find("Bans");
    if (bans == document.end() || !bans->is_array()) return false;
    // Positions must be in range and strictly ascending, since take_out passes over the array
    // once; a duplicate fails too. An append carries no indices and needs only the array.
    for (size_t i = 0; i < change.indices.size(); ++i)
        if (change.indices[i] >= bans->size() || (i > 0 && change.indices[i] <= change.indices[i - 1])) return false;
    return true;
}

void ban_document_apply(ordered_json& document, BanChange&& change, BanDocumentUndo& undo) {
    undo.kind = change.kind;
    switch (change.kind) {
        case BanChange::Kind::Append:
            bans_of(document).push_back(std::move(change.value));
            break;
        case BanChange::Kind::Erase:
            // The indices move into the undo record first and are read from there, as put_back
            // needs them again.
            undo.indices = std::move(change.indices);
            take_out(bans_of(document), undo.indices, undo.removed);
            break;
        case BanChange::Kind::Replace:
            undo.document = std::move(document);
            document = std::move(change.value);
            break;
    }
}

void ban_document_undo(ordered_json& document, BanDocumentUndo& undo) {
    switch (undo.kind) {
        case BanChange::Kind::Append:
            bans_of(document).pop_back();
            break;
        case BanChange::Kind::Erase:
            put_back(bans_of(document), undo.indices, undo.removed);
            break;
        case BanChange::Kind::Replace:
            document = std::move(undo.document);
            break;
    }
}

void ban_list_apply(BanList& list, BanChange&& change, BanListUndo& undo) {
    switch (change.kind) {
        case BanChange::Kind::Append: {
            // Both are computed before the entry is moved into the document.
            const BanList::Ranges ranges = ban_entry_ranges(change.value);
            const BanList::Keys keys = ban_entry_keys(change.value);
            ban_document_apply(list.document, std::move(change), undo.document);
            list.entries.push_back(ranges);
            list.keys.push_back(keys);
            ban_list_cover(list, ranges);
            break;
        }
        case BanChange::Kind::Erase:
            // This call comes first because it fills undo.document.indices, which the two below
            // use.
            ban_document_apply(list.document, std::move(change), undo.document);
            take_out(list.entries, undo.document.indices, undo.removed);
            take_out(list.keys, undo.document.indices, undo.removed_keys);
            break;
        case BanChange::Kind::Replace: {
            // Set by hand, as ban_document_apply is not called here and ban_list_undo switches on
            // this kind.
            undo.document.kind = BanChange::Kind::Replace;
            // The old list is kept whole, compiled data included, so undoing a replacement
            // recompiles nothing.
            undo.list = std::make_unique<BanList>(std::move(list));
            list = BanList();
            list.document = std::move(change.value);
            ban_list_compile(list);
            break;
        }
    }
}

void ban_list_undo(BanList& list, BanListUndo& undo) {
    switch (undo.document.kind) {
        case BanChange::Kind::Append:
            ban_document_undo(list.document, undo.document);
            list.entries.pop_back();
            list.keys.pop_back();
            break;
        case BanChange::Kind::Erase:
            put_back(list.entries, undo.document.indices, undo.removed);
            put_back(list.keys, undo.document.indices, undo.removed_keys);
            ban_document_undo(list.document, undo.document);
            break;
        case BanChange::Kind::Replace:
            list = std::move(*undo.list);
            undo.list.reset();
            break;
    }
}
