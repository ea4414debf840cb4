// The ban commands: what each writes to Bans.json, whom it removes, how it
// answers, and that a ban list it cannot read is never overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bans/ban_commands.h"
#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "core/command.h"
#include "fixture.h"
#include "log/log.h"
#include "log_lines.h"
#include "protocol/packets.h"
#include "scratch_dir.h"

namespace {

using nlohmann::ordered_json;

// A JSON array of the given entries (a braced single entry would be taken for the entry itself).
template <class... E>
ordered_json list(const E&... entries) {
    ordered_json out = ordered_json::array();
    (out.push_back(entries), ...);
    return out;
}

std::array<uint8_t, 4> ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// The whole argument text travels as one string in argv[1], and the handler splits it itself.
// nullopt gives argc 1, an empty string argc 2, so no argument and a blank one stay distinct.
CommandCall make_call(const std::string& word, std::optional<std::string> arg, Player* player) {
    CommandCall call;
    call.player = player;
    call.from_console = player == nullptr;
    call.mask = MASK_GUARD_UP;
    // The handler reads its own name from here: /ban, /pban, /hban and the others share cmd_ban
    // and differ only in this word.
    call.argv[0] = word;
    call.argc = 1;
    if (arg) {
        call.argv[1] = *arg;
        call.argc = 2;
    }
    return call;
}

CommandHandler handler_for(const std::string& word) {
    if (word == "/banrange") return cmd_banrange;
    if (word == "/unban") return cmd_unban;
    if (word == "/unbanrange") return cmd_unbanrange;
    if (word == "/undoban") return cmd_undoban;
    return cmd_ban;  // the whole /ban family, and words it does not know
}

// The INFO texts of console replies in a log, without timestamp and colours.
std::vector<std::string> info_texts(const std::string& log) {
    const std::string prefix = "\e[0;36mINFO: ", end = LOG_END;
    std::vector<std::string> out;
    for (const std::string& line : split_lines(log)) {
        // With the timestamp cut off by its measured length, the prefix has to sit at position 0,
        // so INFO appearing inside a message does not count.
        std::string body = line.substr(timestamp_length(line));
        // The length test protects the subtraction below from wrapping; the ending is cut off by
        // length and not compared.
        if (body.rfind(prefix, 0) != 0 || body.size() < prefix.size() + end.size()) continue;
        out.push_back(body.substr(prefix.size(), body.size() - prefix.size() - end.size()));
    }
    return out;
}

// Points the server at a ban file in a scratch directory. A test prepares the file with
// write_bans(), runs a command through console() or from_player(), then compares the answer,
// read_bans() and banned_ids().
class BanCommands : public ::testing::Test {
  protected:
    // Begins with a valid empty list, {"Bans": []}; the tests for an absent or broken file replace
    // it.
    void SetUp() override {
        ts.server.bans_path = dir.file("Bans.json");
        write_bans(ordered_json::array());
    }

    void write_bans(const ordered_json& bans) {
        ordered_json doc = ordered_json::object();
        // Null is written as an empty list. Key order is kept by ordered_json, which the checks on
        // an entry's keys rely on.
        doc["Bans"] = bans.is_null() ? ordered_json::array() : bans;
        write_text(ts.server.bans_path, doc.dump(4));
    }
    // Parses the file anew on each call, so a test sees what was stored and not something held in
    // memory.
    ordered_json read_bans() { return ordered_json::parse(read_text(ts.server.bans_path))["Bans"]; }

    // Runs a command typed at the console and returns its one reply.
    std::string console(const std::string& word, std::optional<std::string> arg = std::nullopt) {
        // Drops older output, so that last_log holds this command's lines alone; tests look there
        // for warnings that are not part of the reply.
        ts.take_log();
        CommandCall call = make_call(word, std::move(arg), nullptr);
        handler_for(word)(ts.server, call);
        last_log = ts.take_log();
        std::vector<std::string> replies = info_texts(last_log);
        // ASSERT needs a void function, so a wrong count is only noted here and an empty string
        // returned if there was no reply at all.
        EXPECT_EQ(replies.size(), 1u) << last_log;
        return replies.empty() ? "" : replies.back();
    }

    // Runs a command sent by a player and returns the system texts it received.
    std::vector<std::string> from_player(Player& caller, const std::string& word, std::optional<std::string> arg) {
        ts.clear_sent();
        CommandCall call = make_call(word, std::move(arg), &caller);
        handler_for(word)(ts.server, call);
        std::vector<std::string> texts;
        for (const auto& m : ts.received<pkt::ChatMessage>(caller.id))
            if (m.chat_type == 2) texts.push_back(m.text.value);
        return texts;
    }

    Player& connected(uint8_t id, std::array<uint8_t, 4> address, const std::string& name = "",
                      uint32_t state = STATE_READY) {
        Player& p = ts.add_player({.id = id, .state = state, .name = name});
        p.ip = address;
        return p;
    }

    // Ids of the players disconnected so far, each with reason 1 and gracefully.
    std::vector<uint8_t> banned_ids() {
        // Maps each disconnect back to an id by comparing peers. The order is that of the
        // disconnects, so {2, 5} also states who went first.
        std::vector<uint8_t> ids;
        for (const Disconnect& d : ts.capture->disconnects) {
            EXPECT_EQ(d.reason, REASON_BANNED);
            EXPECT_FALSE(d.immediate);
            for (uint8_t id = 0; id < MAX_PLAYERS; ++id)
                if (d.peer == ts.peer(id)) ids.push_back(id);
        }
        return ids;
    }

    // Clock minutes with their fraction. Exact comparisons against stored times work only because
    // the clock reads the same when the command runs and when the test checks.
    double now_minutes() { return double(ts.clock->now_ns()) / 60'000'000'000.0; }
    // The expiry the /ban family stores: the sum taken in single precision.
    double float_expiry(float minutes) { return double(float(now_minutes()) + minutes); }

    // Declared before ts and therefore destroyed after it, so the folder outlasts the server that
    // uses a file in it.
    ScratchDir dir;
    TestServer ts;
    std::string last_log;
};

// Returns the keys in stored order, which makes the order of an entry's fields part of what is
// tested.
std::vector<std::string> keys_of(const ordered_json& entry) {
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    return keys;
}

using Keys = std::vector<std::string>;
using Texts = std::vector<std::string>;
using Ids = std::vector<uint8_t>;

// ---- the /ban family ------------------------------------------------------------

TEST_F(BanCommands, HbanStoresExpiryReasonAndTheFirstRemovedPlayersName) {
    // Sits on another address than the one banned, so the caller is not caught by its own ban.
    Player& staff = connected(0, ip(127, 0, 0, 1), "Mod");
    staff.permissions = 1u << ROLE_GUARD;
    connected(1, ip(1, 2, 3, 4), "Gone", STATE_LEFT);  // left already: neither named nor removed
    connected(2, ip(1, 2, 3, 4), "Alpha");
    connected(3, ip(1, 2, 3, 5), "Neighbour");
    // Merely connected, not in the game: a ban removes by address and does not wait for the player
    // to join.
    connected(5, ip(1, 2, 3, 4), "Beta", STATE_CONNECTED);

    EXPECT_EQ(from_player(staff, "/hban", "1.2.3.4 griefing"), Texts{"IP 1.2.3.4 has been for 360.000000 minutes"});
    EXPECT_EQ(banned_ids(), (Ids{2, 5}));

    ordered_json bans = read_bans();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(keys_of(bans[0]), (Keys{"Name", "IP", "Time", "Reason"}));
    // The lowest id on the address gives the name and those who left are passed over, which rules
    // out player 1 and takes 2 before 5.
    EXPECT_EQ(bans[0]["Name"], "Alpha");
    EXPECT_EQ(bans[0]["IP"], "1.2.3.4");
    EXPECT_EQ(bans[0]["Reason"], "griefing");
    const double time = bans[0]["Time"].get<double>();
    EXPECT_EQ(time, float_expiry(360.0f));
    // A float has 24 significant bits, so from 16,777,216 to 33,554,432 it moves in steps of 2.
    // Present-day minutes since 1970 lie in that span, hence an even whole number.
    EXPECT_EQ(std::fmod(time, 2.0), 0.0);  // single precision at present-day dates
    // Rounding the clock and then the sum can each be off by 1 minute, which makes 2 the widest
    // gap.
    EXPECT_NEAR(time, now_minutes() + 360.0, 2.0);

    // The stored ban keeps the address out on its next connection.
    EXPECT_EQ(ban_check(ts.server, ip(1, 2, 3, 4)).outcome, BanOutcome::Banned);
    EXPECT_EQ(ban_check(ts.server, ip(1, 2, 3, 5)).outcome, BanOutcome::Admitted);
}

TEST_F(BanCommands, ArgumentsGiveAddressExpiryAndReason) {
    // A disconnect is only recorded by the harness and the player stays, so #3 resolves in each of
    // the cases that use it.
    connected(3, ip(10, 1, 1, 3), "Third");
    // Three ways to fill Time: 0 for permanent, the single precision sum of now and the duration,
    // or the given value as it stands, which is what a negative duration to /ban stores.
    enum class Expiry { Permanent, FloatSum, Exact };
    struct Case {
        const char* word;
        const char* arg;
        const char* stored_ip;
        Expiry expiry;
        double minutes;  // the duration, or the exact stored Time
        std::optional<std::string> reason;
        const char* reply;
    };
    // Only /ban looks for a duration, in the second word; the other words fix it, so in /pban the
    // text 60 spam is all reason. The fixed ones here are 1440 (24 * 60), 10080 (7 * 1440) and
    // 44640 (31 * 1440) minutes. Addresses are stored in canonical form: leading zeros go and /0
    // is dropped, while /32 is kept.
    const Case cases[] = {
        {"/ban", "1.2.3.4 60 spam", "1.2.3.4", Expiry::FloatSum, 60, "spam",
         "IP 1.2.3.4 has been for 60.000000 minutes"},
        {"/ban", "1.2.3.4 abc", "1.2.3.4", Expiry::Permanent, 0, "abc", "IP 1.2.3.4 has been permanently banned"},
        {"/ban", "1.2.3.4", "1.2.3.4", Expiry::Permanent, 0, std::nullopt, "IP 1.2.3.4 has been permanently banned"},
        {"/ban", "1.2.3.4 60", "1.2.3.4", Expiry::FloatSum, 60, std::nullopt,
         "IP 1.2.3.4 has been for 60.000000 minutes"},
        {"/ban", "1.2.3.4 0 calm down", "1.2.3.4", Expiry::Permanent, 0, "calm down",
         "IP 1.2.3.4 has been permanently banned"},
        {"/ban", "1.2.3.4 -5", "1.2.3.4", Expiry::Exact, -5, std::nullopt, "IP 1.2.3.4 has been for -5.000000 minutes"},
        {"/ban", "1.2.3.4 1.5e1 x", "1.2.3.4", Expiry::FloatSum, 15, "x", "IP 1.2.3.4 has been for 15.000000 minutes"},
        // Only a finite number is a duration: JSON cannot hold the others.
        {"/ban", "1.2.3.4 inf", "1.2.3.4", Expiry::Permanent, 0, "inf", "IP 1.2.3.4 has been permanently banned"},
        {"/ban", "1.2.3.4 nan", "1.2.3.4", Expiry::Permanent, 0, "nan", "IP 1.2.3.4 has been permanently banned"},
        // Beyond a float's range the expiry would be infinite: permanent.
        {"/ban", "1.2.3.4 1e39", "1.2.3.4", Expiry::Permanent, 0, std::nullopt,
         "IP 1.2.3.4 has been permanently banned"},
        {"/ban", "#3 10 spam", "10.1.1.3", Expiry::FloatSum, 10, "spam", "IP 10.1.1.3 has been for 10.000000 minutes"},
        {"/pban", "1.2.3.4 60 spam", "1.2.3.4", Expiry::Permanent, 0, "60 spam",
         "IP 1.2.3.4 has been permanently banned"},
        {"/pban", "10.0.0.77/24", "10.0.0.77/24", Expiry::Permanent, 0, std::nullopt,
         "IP 10.0.0.77/24 has been permanently banned"},
        {"/pban", "1.2.3.4/0", "1.2.3.4", Expiry::Permanent, 0, std::nullopt, "IP 1.2.3.4 has been permanently banned"},
        {"/pban", " 01.002.3.4/32 x", "1.2.3.4/32", Expiry::Permanent, 0, "x",
         "IP 1.2.3.4/32 has been permanently banned"},
        {"/pban", "1.2.3.4 ", "1.2.3.4", Expiry::Permanent, 0, std::nullopt, "IP 1.2.3.4 has been permanently banned"},
        {"/pban", "1.2.3.4\tby tab", "1.2.3.4", Expiry::Permanent, 0, "by tab",
         "IP 1.2.3.4 has been permanently banned"},
        {"/pban", "1.2.3.4x y", "1.2.3.4", Expiry::Permanent, 0, std::nullopt,
         "IP 1.2.3.4 has been permanently banned"},
        {"/pban", "#3", "10.1.1.3", Expiry::Permanent, 0, std::nullopt, "IP 10.1.1.3 has been permanently banned"},
        // Characters right after the id end the reference; a reason needs a blank.
        {"/pban", "#3x cheating", "10.1.1.3", Expiry::Permanent, 0, std::nullopt,
         "IP 10.1.1.3 has been permanently banned"},
        {"/pban", "#3 cheating", "10.1.1.3", Expiry::Permanent, 0, "cheating",
         "IP 10.1.1.3 has been permanently banned"},
        {"/dban", "1.2.3.4 a day", "1.2.3.4", Expiry::FloatSum, 1440, "a day",
         "IP 1.2.3.4 has been for 1440.000000 minutes"},
        {"/wban", "1.2.3.4", "1.2.3.4", Expiry::FloatSum, 10080, std::nullopt,
         "IP 1.2.3.4 has been for 10080.000000 minutes"},
        {"/mban", "1.2.3.4 5", "1.2.3.4", Expiry::FloatSum, 44640, "5", "IP 1.2.3.4 has been for 44640.000000 minutes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.arg);
        // Each case starts from an empty list so that bans[0] is the entry it made.
        write_bans(ordered_json::array());
        EXPECT_EQ(console(c.word, c.arg), c.reply);
        ordered_json bans = read_bans();
        ASSERT_EQ(bans.size(), 1u);
        const ordered_json& entry = bans[0];
        // Without a reason the key is left out altogether, not stored empty.
        Keys keys{"Name", "IP", "Time"};
        if (c.reason) keys.push_back("Reason");
        EXPECT_EQ(keys_of(entry), keys);
        EXPECT_EQ(entry["IP"], c.stored_ip);
        if (c.reason) {
            EXPECT_EQ(entry["Reason"], *c.reason);
        }
        const double time = entry["Time"].get<double>();
        switch (c.expiry) {
            case Expiry::Permanent:
                EXPECT_EQ(time, 0.0);
                break;
            case Expiry::FloatSum:
                EXPECT_EQ(time, float_expiry(float(c.minutes)));
                break;
            case Expiry::Exact:
                EXPECT_EQ(time, c.minutes);
                break;
        }
    }
}

// An unknown word falls through to cmd_ban in handler_for and behaves like /pban: no duration is
// read, so 30 becomes part of the reason.
TEST_F(BanCommands, AnUnknownWordWarnsAndBansPermanently) {
    EXPECT_EQ(console("/xban", "1.2.3.4 30 spam"), "IP 1.2.3.4 has been permanently banned");
    EXPECT_NE(last_log.find("\e[0;33mWARNING: Cant recognize ban command" LOG_END), std::string::npos);
    EXPECT_EQ(read_bans()[0]["Reason"], "30 spam");
}

// #3 only supplies an address. The ban then works on that address, so player 1 goes too and,
// having the lower id, gives the entry its name.
TEST_F(BanCommands, PlayerReferenceBansThatAddressAndNamesTheFirstPlayerOnIt) {
    connected(1, ip(10, 1, 1, 3), "Housemate");
    connected(3, ip(10, 1, 1, 3), "Third");
    connected(4, ip(10, 1, 1, 4), "Bystander");
    EXPECT_EQ(console("/pban", "#3"), "IP 10.1.1.3 has been permanently banned");
    EXPECT_EQ(banned_ids(), (Ids{1, 3}));
    EXPECT_EQ(read_bans()[0]["Name"], "Housemate");
}

TEST_F(BanCommands, NobodyConnectedIsRecordedAsDeuce) {
    connected(1, ip(1, 2, 3, 5));
    EXPECT_EQ(console("/pban", "1.2.3.4"), "IP 1.2.3.4 has been permanently banned");
    EXPECT_EQ(read_bans()[0]["Name"], "Deuce");
    EXPECT_TRUE(ts.capture->disconnects.empty());
}

TEST_F(BanCommands, BlockBanRemovesOnlyTheExactAddressButRefusesTheBlock) {
    connected(1, ip(10, 0, 0, 77), "Exact");
    connected(2, ip(10, 0, 0, 5), "SameBlock");
    EXPECT_EQ(console("/pban", "10.0.0.77/24"), "IP 10.0.0.77/24 has been permanently banned");
    EXPECT_EQ(banned_ids(), Ids{1});  // 10.0.0.5 stays until it next connects
    EXPECT_EQ(read_bans()[0]["IP"], "10.0.0.77/24");
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 5)).outcome, BanOutcome::Banned);
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 1, 5)).outcome, BanOutcome::Admitted);
}

TEST_F(BanCommands, RefusedArgumentsChangeNothing) {
    connected(1, ip(10, 0, 0, 1), "Player");
    connected(4, ip(10, 0, 0, 4), "Left", STATE_LEFT);
    // One unrelated entry is in the file, so a command that wrongly removed or rewrote something
    // would be noticed.
    const ordered_json existing = list(ordered_json{{"Name", "n"}, {"IP", "9.9.9.9"}, {"Time", 0.0}});
    write_bans(existing);
    // Compared as raw text: a refusal must not even write the same list out again in another
    // layout.
    const std::string before = read_text(ts.server.bans_path);
    struct Case {
        const char* word;
        std::optional<std::string> arg;
        const char* reply;
    };
    const char* no_ip = "You did not enter IP or entered incorrect argument";
    const char* bad_ip = "Invalid IP format";
    const char* bad_unban = "Incorrect amount of arguments or invalid IP";
    // A reference that cannot be read, such as #256, is a format error, while a readable one
    // without a player, such as #77, gets its own answer. A slash needs a length of at most 32
    // after it.
    const Case cases[] = {
        {"/pban", std::nullopt, no_ip},
        {"/ban", "abc", bad_ip},
        {"/pban", "#", bad_ip},
        {"/pban", "#x3", bad_ip},
        {"/pban", "#-1", bad_ip},
        {"/pban", "#256", bad_ip},
        {"/pban", "1.2.3", bad_ip},
        {"/pban", "1.2.3.256", bad_ip},
        {"/pban", "1.2.-3.4", bad_ip},
        {"/pban", "1..2.3.4", bad_ip},
        {"/pban", "1.2.3.4/33", bad_ip},
        {"/pban", "1.2.3.4/", bad_ip},
        {"/hban", "#77", "Player with ID 77 does not exist"},
        {"/hban", "#4", "Player with ID 4 does not exist"},  // a record that lingers after leaving
        {"/banrange", std::nullopt, no_ip},
        {"/banrange", "10.0.0.1", bad_ip},
        {"/banrange", "10.0.0.1-", bad_ip},
        {"/banrange", "10.0.0.1--10.0.0.9", bad_ip},
        {"/banrange", "#1-#2", bad_ip},
        {"/unban", std::nullopt, bad_unban},
        {"/unban", "x1.2.3.4", bad_unban},
        {"/unban", "#1", bad_unban},
        {"/unbanrange", std::nullopt, bad_unban},
        {"/unbanrange", "10.0.0.1", bad_unban},
        {"/unbanrange", "10.0.0.1-10.0.0.9", bad_unban},  // needs a blank between the two
        {"/undoban", "x", "Too many arguments given to command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.arg.value_or("(none)"));
        EXPECT_EQ(console(c.word, c.arg), c.reply);
        EXPECT_EQ(read_text(ts.server.bans_path), before);
    }
    // Nothing clears the record between cases, so this speaks for all of them.
    EXPECT_TRUE(ts.capture->disconnects.empty());
}

// ---- /unban ---------------------------------------------------------------------

TEST_F(BanCommands, UnbanRemovesEveryEntryWithTheCanonicalText) {
    // a and a2 share an address but differ otherwise, while block covers it without having the
    // same text: only the first two should match 1.2.3.4.
    const ordered_json a = {{"Name", "a"}, {"IP", "1.2.3.4"}, {"Time", 0.0}};
    const ordered_json a2 = {{"Name", "a2"}, {"IP", "1.2.3.4"}, {"Time", 5.0}, {"Reason", "r"}};
    const ordered_json other = {{"Name", "o"}, {"IP", "1.2.3.5"}, {"Time", 0.0}};
    const ordered_json block = {{"Name", "b"}, {"IP", "1.2.3.0/24"}, {"Time", 0.0}};
    const ordered_json range = {
        {"Name", "r"}, {"start_of_range", "10.0.0.1"}, {"end_of_range", "10.0.0.9"}, {"Time", 0.0}};
    struct Case {
        const char* name;
        ordered_json bans;
        const char* arg;
        ordered_json left;  // null: nothing removed
        const char* reply;
    };
    const Case cases[] = {
        {"leading zeros", list(a), "01.2.3.4", ordered_json::array(), "IP 1.2.3.4 unbanned"},
        {"two in a row", list(other, a, a2, block), "1.2.3.4", list(other, block), "IP 1.2.3.4 unbanned"},
        {"two in a row at the start", list(a, a2, other), "1.2.3.4 trailing", list(other), "IP 1.2.3.4 unbanned"},
        {"a zero prefix length", list(a, other), "1.2.3.4/0", list(other), "IP 1.2.3.4 unbanned"},
        {"block by its prefix", list(block, a), "1.2.3.0/24", list(a), "IP 1.2.3.0/24 unbanned"},
        {"block not by its address", list(block), "1.2.3.0", nullptr, "IP 1.2.3.0 not found in banned IP list"},
        {"not there", list(a, other), "1.2.3.6", nullptr, "IP 1.2.3.6 not found in banned IP list"},
        // A range entry has no address of its own: it is not taken for 0.0.0.0.
        {"range entries are no addresses", list(range, a), "0.0.0.0", nullptr,
         "IP 0.0.0.0 not found in banned IP list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bans(c.bans);
        const std::string before = read_text(ts.server.bans_path);
        EXPECT_EQ(console("/unban", c.arg), c.reply);
        // With nothing to remove the file has to keep its exact bytes; otherwise the list is
        // compared, order included.
        if (c.left.is_null())
            EXPECT_EQ(read_text(ts.server.bans_path), before);
        else
            EXPECT_EQ(read_bans(), c.left);
    }
}

// ---- /banrange and /unbanrange --------------------------------------------------

TEST_F(BanCommands, BanrangeRemovesTheRangeAndStoresItsEnds) {
    connected(1, ip(10, 0, 0, 5), "Inside");
    connected(2, ip(10, 0, 0, 10), "Past");
    connected(3, ip(10, 0, 0, 1), "Edge");
    connected(4, ip(9, 255, 255, 255), "Before");
    EXPECT_EQ(console("/banrange", "10.0.0.1-10.0.0.9"), "IP range 10.0.0.1-10.0.0.9 has been permanently banned");
    EXPECT_EQ(banned_ids(), (Ids{1, 3}));
    ordered_json entry = read_bans()[0];
    EXPECT_EQ(keys_of(entry), (Keys{"Name", "start_of_range", "end_of_range", "Time"}));
    // The name comes from the lowest id, 1, although player 3 has the lower address.
    EXPECT_EQ(entry["Name"], "Inside");
    EXPECT_EQ(entry["start_of_range"], "10.0.0.1");
    EXPECT_EQ(entry["end_of_range"], "10.0.0.9");
    EXPECT_EQ(entry["Time"], 0.0);
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 9)).outcome, BanOutcome::Banned);
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 10)).outcome, BanOutcome::Admitted);
}

TEST_F(BanCommands, BanrangeArguments) {
    struct Case {
        const char* arg;
        const char* start;
        const char* end;
        double minutes;  // 0: permanent
        std::optional<std::string> reason;
        const char* reply;  // after "IP range START-END "
    };
    // A hyphen, a blank or an underscore may part the two addresses. Here a negative duration is
    // added to the clock, so -5 stores a time five minutes ago, where /ban would store -5 itself.
    const Case cases[] = {
        {"10.0.0.1 10.0.0.9 30 spam", "10.0.0.1", "10.0.0.9", 30, "spam", "has been for 30.000000 minutes"},
        {"10.0.0.1_10.0.0.9 0.5", "10.0.0.1", "10.0.0.9", 0.5, std::nullopt, "has been for 0.500000 minutes"},
        {"010.0.0.1/8-10.0.0.9 griefing", "10.0.0.1/8", "10.0.0.9", 0, "griefing", "has been permanently banned"},
        {"10.0.0.1-10.0.0.9/0 0", "10.0.0.1", "10.0.0.9", 0, std::nullopt, "has been permanently banned"},
        // Already run out when stored; the reply still gives what was asked.
        {"10.0.0.1 10.0.0.9 -5", "10.0.0.1", "10.0.0.9", -5, std::nullopt, "has been for -5.000000 minutes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        write_bans(ordered_json::array());
        // Worded as the address bans are: permanently, or the minutes stored.
        EXPECT_EQ(console("/banrange", c.arg), std::string("IP range ") + c.start + "-" + c.end + " " + c.reply);
        ordered_json entry = read_bans()[0];
        EXPECT_EQ(entry["start_of_range"], c.start);
        EXPECT_EQ(entry["end_of_range"], c.end);
        // In double precision, unlike the /ban family.
        EXPECT_EQ(entry["Time"].get<double>(), c.minutes == 0 ? 0.0 : now_minutes() + c.minutes);
        EXPECT_EQ(entry.contains("Reason"), c.reason.has_value());
        if (c.reason) {
            EXPECT_EQ(entry["Reason"], *c.reason);
        }
    }
}

TEST_F(BanCommands, UnbanrangeMatchesBothEndsAndWarnsForAddressBans) {
    const ordered_json range = {
        {"Name", "r"}, {"start_of_range", "10.0.0.1"}, {"end_of_range", "10.0.0.9"}, {"Time", 0.0}};
    // Shares its start with the other range and must survive, which shows that both ends have to
    // match.
    const ordered_json wider = {
        {"Name", "w"}, {"start_of_range", "10.0.0.1"}, {"end_of_range", "10.0.0.10"}, {"Time", 0.0}};
    const ordered_json address = {{"Name", "a"}, {"IP", "1.2.3.4"}, {"Time", 0.0}};
    // The range is listed twice with an address ban between, so that removal has to go on after
    // the first match.
    write_bans(list(range, address, range, wider));

    // Leading zeros and several blanks are accepted; the reply gives the canonical form.
    EXPECT_EQ(console("/unbanrange", "010.0.0.1   10.0.0.9"), "IP range 10.0.0.1-10.0.0.9 unbanned");
    EXPECT_EQ(read_bans(), list(address, wider));
    const std::string warn_start =
        "\e[0;33mWARNING: Failed to find start of range in config, falling back to \"0.0.0.0\"" LOG_END;
    const std::string warn_end =
        "\e[0;33mWARNING: Failed to find end of range in config, falling back to \"0.0.0.0\"" LOG_END;
    // Both warnings, once, for the one address ban.
    size_t first_start = last_log.find(warn_start), first_end = last_log.find(warn_end);
    ASSERT_NE(first_start, std::string::npos);
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_LT(first_start, first_end);
    // Searching on from one past the first hit finds any second copy.
    EXPECT_EQ(last_log.find(warn_start, first_start + 1), std::string::npos);
    EXPECT_EQ(last_log.find(warn_end, first_end + 1), std::string::npos);

    const std::string before = read_text(ts.server.bans_path);
    EXPECT_EQ(console("/unbanrange", "10.0.0.1 10.0.0.9"), "IP range 10.0.0.1-10.0.0.9 not found in banned IP ranges");
    EXPECT_EQ(read_text(ts.server.bans_path), before);
}

// ---- /undoban -------------------------------------------------------------------

TEST_F(BanCommands, UndobanRevertsTheNewestBan) {
    const ordered_json older = {{"Name", "o"}, {"IP", "9.9.9.9"}, {"Time", 0.0}};
    write_bans(list(older));

    // Newest means last in the list: commands append, so the older entry in front is untouched by
    // the undo that follows.
    console("/banrange", "10.0.0.1-10.0.0.9");
    EXPECT_EQ(console("/undoban"), "IP range 10.0.0.1-10.0.0.9 unbanned");
    EXPECT_EQ(read_bans(), list(older));

    console("/hban", "1.2.3.4/16 spam");
    EXPECT_EQ(console("/undoban"), "IP 1.2.3.4/16 unbanned");
    EXPECT_EQ(read_bans(), list(older));

    // An "IP" that begins with 0 is taken for a range; a missing end warns.
    const ordered_json zero = {{"Name", "z"}, {"IP", "0.0.0.0"}, {"start_of_range", "10.0.0.1"}, {"Time", 0.0}};
    write_bans(list(older, zero));
    EXPECT_EQ(console("/undoban"), "IP range 10.0.0.1-0.0.0.0 unbanned");
    EXPECT_NE(last_log.find("WARNING: Failed to find end of range in config"), std::string::npos);
    // The entry does have a start_of_range, so only the end falls back to 0.0.0.0.
    EXPECT_EQ(last_log.find("WARNING: Failed to find start of range in config"), std::string::npos);
    EXPECT_EQ(read_bans(), list(older));

    // The list is now down to the entry it began with; undoing that as well leaves an empty array
    // and not an absent key.
    EXPECT_EQ(console("/undoban"), "IP 9.9.9.9 unbanned");
    EXPECT_EQ(read_bans(), ordered_json::array());
}

TEST_F(BanCommands, UndobanOnAnEmptyListReportsNothingUnbanned) {
    const std::string before = read_text(ts.server.bans_path);
    EXPECT_EQ(console("/undoban"), "There is no ban to revert");
    EXPECT_EQ(last_log.find("WARNING"), std::string::npos);
    EXPECT_EQ(read_text(ts.server.bans_path), before);
}

// ---- the file -------------------------------------------------------------------

TEST_F(BanCommands, MissingFileIsCreated) {
    struct Case {
        const char* word;
        std::optional<std::string> arg;
        const char* reply;
        size_t entries;
    };
    const Case cases[] = {
        {"/pban", "1.2.3.4", "IP 1.2.3.4 has been permanently banned", 1},
        {"/banrange", "1.2.3.4 1.2.3.9", "IP range 1.2.3.4-1.2.3.9 has been permanently banned", 1},
        {"/unban", "1.2.3.4", "IP 1.2.3.4 not found in banned IP list", 0},
        {"/unbanrange", "1.2.3.4 1.2.3.9", "IP range 1.2.3.4-1.2.3.9 not found in banned IP ranges", 0},
        {"/undoban", std::nullopt, "There is no ban to revert", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Removed in every round because the case before has created it again.
        std::filesystem::remove(ts.server.bans_path);
        EXPECT_EQ(console(c.word, c.arg), c.reply);
        // Commands that find nothing to remove create the file too, with an empty list.
        ordered_json doc = ordered_json::parse(read_text(ts.server.bans_path));
        EXPECT_EQ(keys_of(doc), Keys{"Bans"});
        EXPECT_EQ(doc["Bans"].size(), c.entries);
        // One entry in the folder means no temporary file was left beside the list.
        EXPECT_EQ(dir.entries(), 1u);
        // Readable by the server's user only.
        struct stat st {};
        ASSERT_EQ(stat(ts.server.bans_path.c_str(), &st), 0);
        // The mask strips the file type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(BanCommands, UnreadableFileIsNeverOverwritten) {
    connected(1, ip(1, 2, 3, 4), "Target");
    // Three kinds of unusable content: broken JSON, valid JSON of the wrong shape, and an empty
    // file, which is not treated like an absent one.
    const std::string texts[] = {
        "{\"Bans\": [{\"Name\": \"x\", \"IP\": \"10.0.0.1\", ",  // cut short
        "{\"Bans\": {}}",                                        // JSON, but no ban list
        "",
    };
    struct Case {
        const char* word;
        std::optional<std::string> arg;
    };
    // Player 1 sits on the address the first three commands ban, so a removal made before the file
    // was read would show in the final check.
    const Case commands[] = {
        {"/pban", "1.2.3.4"},
        {"/ban", "#1 60 spam"},
        {"/banrange", "1.2.3.0-1.2.3.9"},
        {"/unban", "10.0.0.1"},
        {"/unbanrange", "1.0.0.0 1.0.0.9"},
        {"/undoban", std::nullopt},
    };
    for (const auto& text : texts) {
        write_text(ts.server.bans_path, text);
        for (const auto& c : commands) {
            SCOPED_TRACE(text + " / " + c.word);
            // The error goes to stderr while the reply goes to the log, so the two are caught
            // separately.
            testing::internal::CaptureStderr();
            std::string reply = console(c.word, c.arg);
            std::string err = testing::internal::GetCapturedStderr();
            // rfind with position 0 tests for a prefix; the text inside the parenthesis is left
            // open.
            EXPECT_EQ(reply.rfind("Ban list could not be read (", 0), 0u) << reply;
            EXPECT_NE(reply.find("nothing was changed"), std::string::npos) << reply;
            EXPECT_NE(err.find("ERROR: Ban list " + ts.server.bans_path), std::string::npos) << err;
            EXPECT_EQ(read_text(ts.server.bans_path), text);
            EXPECT_EQ(dir.entries(), 1u);
        }
    }
    // A ban that could not be stored removes nobody either.
    EXPECT_TRUE(ts.capture->disconnects.empty());

    // A file that can be neither read nor created is answered the same way.
    ts.server.bans_path = dir.file("no-such-folder/Bans.json");
    testing::internal::CaptureStderr();
    EXPECT_EQ(console("/pban", "1.2.3.4").rfind("Ban list could not be read (", 0), 0u);
    testing::internal::GetCapturedStderr();
    // Answering must not create the folder either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-folder")));
    EXPECT_TRUE(ts.capture->disconnects.empty());
}

TEST_F(BanCommands, PlayerTextIsStoredAsDataAndTheFileStaysJson) {
    // A name and a reason that are not UTF-8 and look like formats.
    connected(1, ip(1, 2, 3, 4), "%s\xff%n");
    // The quote and brace would end the JSON string early if they were not escaped, and the
    // percent signs must not be expanded.
    EXPECT_EQ(console("/pban", "1.2.3.4 %n%s \xfe\"}"), "IP 1.2.3.4 has been permanently banned");
    ordered_json entry = read_bans()[0];
    // Each byte is kept as the character it stands for in a one-byte
    // encoding, as the readers of the settings files take such bytes.
    EXPECT_EQ(entry["Name"], "%s\xC3\xBF%n");
    // Byte 0xFE becomes U+00FE, which in UTF-8 is C3 BE, just as 0xFF in the name became C3 BF.
    EXPECT_EQ(entry["Reason"], "%n%s \xC3\xBE\"}");
    // The list stays usable for the next command.
    EXPECT_EQ(console("/unban", "1.2.3.4"), "IP 1.2.3.4 unbanned");
}

}  // namespace
