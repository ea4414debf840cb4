// Changes to a ban list, and what takes each back. The loop makes a change
// to the list in memory and hands the same change to the ban writer, which
// makes it to its own copy of the document: both copies stay in step, and
// both take back, newest first, the changes of a write that failed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "bans/ban_store.h"

struct BanChange {
    enum class Kind : uint8_t {
        Append,   // a new entry at the end of "Bans"
        Erase,    // the entries at the given positions
        Replace,  // a whole document in place of the list
    };
    Kind kind = Kind::Append;
    nlohmann::ordered_json value;  // Append: the entry; Replace: the document
    std::vector<size_t> indices;   // Erase: ascending positions in "Bans"

    static BanChange append(nlohmann::ordered_json entry);
    static BanChange erase(std::vector<size_t> indices);
    static BanChange replace(nlohmann::ordered_json document);
};

// What takes one change to a document back.
struct BanDocumentUndo {
    BanChange::Kind kind = BanChange::Kind::Append;
    std::vector<size_t> indices;
    std::vector<nlohmann::ordered_json> removed;  // Erase: the entries, in order
    nlohmann::ordered_json document;              // Replace: the document before
};

// True when the change fits the document (positions inside "Bans", ascending).
bool ban_change_fits(const nlohmann::ordered_json& document, const BanChange& change);
// Makes a change that fits, moving its value in, and records how to take it back.
void ban_document_apply(nlohmann::ordered_json& document, BanChange&& change, BanDocumentUndo& undo);
void ban_document_undo(nlohmann::ordered_json& document, BanDocumentUndo& undo);

// What takes one change to a list back.
struct BanListUndo {
    BanDocumentUndo document;
    std::vector<BanList::Ranges> removed;  // Erase: the entries' ranges
    std::vector<BanList::Keys> removed_keys;
    std::unique_ptr<BanList> list;  // Replace: the whole list before
};

// The same on the list in memory: the document, the entries and the covered
// ranges, which never shrink here (the entries decide).
void ban_list_apply(BanList& list, BanChange&& change, BanListUndo& undo);
void ban_list_undo(BanList& list, BanListUndo& undo);
