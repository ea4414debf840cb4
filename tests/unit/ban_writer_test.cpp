// The ban list written off the loop: commands answered once their write is
// done (or has failed, the list then taken back), callers who left meanwhile,
// writes taken together, the server's own versions not read back, what a
// crash leaves behind, and the writer's copy kept in step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bans/ban_commands.h"
#include "bans/ban_edits.h"
#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "bans/ban_writer.h"
#include "bans/ban_writer_thread.h"
#include "command_replies.h"
#include "core/command.h"
#include "fixture.h"
#include "log/log.h"
#include "log_lines.h"
#include "protocol/packets.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Texts = std::vector<std::string>;

std::array<uint8_t, 4> ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// The disk as the tests want it: every write(2) is counted, and a full disk
// fails them (after letting `partial` bytes through, as a write cut short).
struct Disk {
    static inline int writes = 0;
    static inline bool full = false;
    static inline size_t partial = 0;
    static ssize_t write(int fd, const void* data, size_t size) {
        ++writes;
        if (!full) return ::write(fd, data, size);
        if (partial > 0) {
            const size_t n = std::min(partial, size);
            partial -= n;
            return ::write(fd, data, n);
        }
        errno = ENOSPC;
        return -1;
    }
    static void reset() {
        writes = 0;
        full = false;
        partial = 0;
    }
};

// A writer that holds every batch until the test lets it go, then writes
// them as the thread would: all that waited, together.
class HeldWriter final : public BanWriter {
  public:
    HeldWriter() : replica_(Disk::write) {}
    void post(BanBatch batch) override { queue_.push_back(std::move(batch)); }
    void take_results(std::vector<BanWriteResult>& out) override {
        for (BanWriteResult& r : results_) out.push_back(std::move(r));
        results_.clear();
    }
    void drain() override { release(); }
    void release() {
        std::vector<BanBatch> batches;
        batches.swap(queue_);
        replica_.run(batches, results_);
    }
    // Writes only the first batch waiting (with what came before it), as a
    // thread that took it alone.
    void release_one() {
        std::vector<BanBatch> batches;
        while (!queue_.empty()) {
            const bool write = queue_.front().type == BanBatch::Type::Write;
            batches.push_back(std::move(queue_.front()));
            queue_.erase(queue_.begin());
            if (write) break;
        }
        replica_.run(batches, results_);
    }
    size_t waiting_writes() const {
        size_t n = 0;
        for (const BanBatch& b : queue_) n += b.type == BanBatch::Type::Write;
        return n;
    }

  private:
    BanReplica replica_;
    std::vector<BanBatch> queue_;
    std::vector<BanWriteResult> results_;
};

CommandHandler handler_for(const std::string& word) {
    if (word == "/banrange") return cmd_banrange;
    if (word == "/unban") return cmd_unban;
    if (word == "/unbanrange") return cmd_unbanrange;
    if (word == "/undoban") return cmd_undoban;
    return cmd_ban;
}

class BanWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        Disk::reset();
        ts.server.bans_path = dir.file("Bans.json");
        write_text(ts.server.bans_path, R"({"Bans": [{"Name": "old", "IP": "9.9.9.9", "Time": 0}]})");
        auto w = std::make_unique<HeldWriter>();
        writer = w.get();
        ts.server.ban_writes.writer = std::move(w);
        std::string error;
        ASSERT_TRUE(ban_list_load(ts.server, &error)) << error;
        ts.take_log();
    }
    void TearDown() override { Disk::reset(); }

    void run(Player* caller, const std::string& word, const std::string& arg) {
        CommandCall call;
        call.player = caller;
        call.from_console = caller == nullptr;
        call.mask = MASK_GUARD_UP;
        call.argv[0] = word;
        call.argv[1] = arg;
        call.argc = arg.empty() ? 1 : 2;
        handler_for(word)(ts.server, call);
    }
    // Lets the writer go and runs the part of a pass that answers.
    void write_and_collect() {
        writer->release();
        ban_writes_collect(ts.server);
    }
    Texts console_replies() { return info_lines(ts.take_log()); }
    Texts texts_to(uint8_t id) {
        Texts out;
        for (const auto& m : ts.received<pkt::ChatMessage>(id))
            if (m.chat_type == 2) out.push_back(m.text.value);
        return out;
    }
    ordered_json file_bans() { return ordered_json::parse(read_text(ts.server.bans_path))["Bans"]; }
    std::vector<std::string> file_ips() {
        std::vector<std::string> out;
        for (const auto& e : file_bans()) out.push_back(e.value("IP", "-"));
        return out;
    }
    bool banned(std::array<uint8_t, 4> a) { return ban_check(ts.server, a).outcome == BanOutcome::Banned; }
    Player& connected(uint8_t id, std::array<uint8_t, 4> address) {
        ts.peer(id)->connectID = 1000u + id;
        Player& p = ts.add_player({.id = id, .name = "P" + std::to_string(id)});
        p.ip = address;
        return p;
    }

    ScratchDir dir;
    TestServer ts;
    HeldWriter* writer = nullptr;
};

TEST_F(BanWrites, ACommandIsAnsweredOnceItsWriteIsDone) {
    Player& staff = connected(0, ip(127, 0, 0, 1));
    connected(1, ip(1, 2, 3, 4));
    run(&staff, "/pban", "1.2.3.4 griefing");

    // In force at once, but neither answered nor anyone removed before it is saved.
    EXPECT_TRUE(banned(ip(1, 2, 3, 4)));
    EXPECT_EQ(texts_to(0), Texts{});
    EXPECT_TRUE(ts.capture->disconnects.empty());
    EXPECT_EQ(file_ips(), Texts{"9.9.9.9"});
    ban_writes_collect(ts.server);  // a pass with the write still under way
    EXPECT_EQ(texts_to(0), Texts{});

    write_and_collect();
    EXPECT_EQ(file_ips(), (Texts{"9.9.9.9", "1.2.3.4"}));
    EXPECT_EQ(texts_to(0), Texts{"IP 1.2.3.4 has been permanently banned"});
    ASSERT_EQ(ts.capture->disconnects.size(), 1u);
    EXPECT_EQ(ts.capture->disconnects[0].peer, ts.peer(1));
    EXPECT_EQ(ts.capture->disconnects[0].reason, REASON_BANNED);
}

TEST_F(BanWrites, CallersAndPlayersWhoLeftMeanwhileAreLeftAlone) {
    Player& staff = connected(0, ip(127, 0, 0, 1));
    connected(1, ip(1, 2, 3, 4));
    run(&staff, "/pban", "1.2.3.4");
    // Both leave; someone else takes the staff member's slot and peer.
    ts.server.players.remove(1);
    ts.server.players.remove(0);
    connected(0, ip(127, 0, 0, 2)).peer->connectID = 4242;

    write_and_collect();
    EXPECT_EQ(texts_to(0), Texts{});
    EXPECT_TRUE(ts.capture->disconnects.empty());
    EXPECT_EQ(file_ips(), (Texts{"9.9.9.9", "1.2.3.4"}));  // saved all the same
}

TEST_F(BanWrites, CommandsWaitingTogetherAreWrittenOnceAndAnsweredInOrder) {
    run(nullptr, "/pban", "1.1.1.1");
    run(nullptr, "/pban", "2.2.2.2");
    run(nullptr, "/unban", "1.1.1.1");
    run(nullptr, "/unban", "7.7.7.7");  // changes nothing, answered after those before it
    run(nullptr, "/banrange", "5.0.0.0 5.0.0.9");
    EXPECT_EQ(console_replies(), Texts{});
    EXPECT_EQ(writer->waiting_writes(), 4u);

    write_and_collect();
    EXPECT_EQ(Disk::writes, 1);
    EXPECT_EQ(console_replies(),
              (Texts{"IP 1.1.1.1 has been permanently banned", "IP 2.2.2.2 has been permanently banned",
                     "IP 1.1.1.1 unbanned", "IP 7.7.7.7 not found in banned IP list",
                     "IP range 5.0.0.0-5.0.0.9 has been permanently banned"}));
    EXPECT_EQ(file_ips(), (Texts{"9.9.9.9", "2.2.2.2", "-"}));
    EXPECT_EQ(dir.entries(), 1u);

    // With nothing under way, an answer that changes nothing comes at once.
    run(nullptr, "/unban", "8.8.8.8");
    EXPECT_EQ(console_replies(), Texts{"IP 8.8.8.8 not found in banned IP list"});
}

TEST_F(BanWrites, AFailedWriteIsTakenBackWithEverythingMadeOnTopOfIt) {
    Player& staff = connected(0, ip(127, 0, 0, 1));
    connected(1, ip(1, 1, 1, 1));
    run(nullptr, "/pban", "3.3.3.3");
    write_and_collect();  // saved: never lost, whatever fails later
    console_replies();

    Disk::full = true;
    Disk::partial = 10;  // the disk fills in the middle of the write
    run(&staff, "/pban", "1.1.1.1");
    run(nullptr, "/undoban", "");  // removes 1.1.1.1 again, in memory
    run(nullptr, "/unban", "9.9.9.9");
    EXPECT_FALSE(banned(ip(9, 9, 9, 9)));
    testing::internal::CaptureStderr();
    write_and_collect();
    std::string err = testing::internal::GetCapturedStderr();

    const std::string failed = "Ban list could not be written (No space left on device); nothing was changed";
    EXPECT_EQ(texts_to(0), Texts{failed});
    EXPECT_EQ(console_replies(), (Texts{failed, failed}));
    EXPECT_EQ(split_lines(err).size(), 3u) << err;
    EXPECT_NE(err.find("ERROR: Unable to write " + ts.server.bans_path + ": No space left on device"),
              std::string::npos);
    EXPECT_TRUE(ts.capture->disconnects.empty());
    // The list is the file's again, and the file what it was.
    EXPECT_TRUE(banned(ip(9, 9, 9, 9)));
    EXPECT_TRUE(banned(ip(3, 3, 3, 3)));
    EXPECT_FALSE(banned(ip(1, 1, 1, 1)));
    EXPECT_EQ(file_ips(), (Texts{"9.9.9.9", "3.3.3.3"}));
    EXPECT_EQ(dir.entries(), 1u);  // the cut-short copy is gone

    // A command made after the failure but before its answer was made on
    // top of it too; the writer drops it until the loop has taken back.
    Disk::reset();
    run(nullptr, "/pban", "4.4.4.4");
    write_and_collect();
    EXPECT_EQ(console_replies(), Texts{"IP 4.4.4.4 has been permanently banned"});
    EXPECT_EQ(file_ips(), (Texts{"9.9.9.9", "3.3.3.3", "4.4.4.4"}));
}

TEST_F(BanWrites, ABatchTakenAfterAFailedOneFailsWithIt) {
    Disk::full = true;
    run(nullptr, "/pban", "1.1.1.1");
    run(nullptr, "/pban", "2.2.2.2");  // made on top of the first
    writer->release_one();             // the first fails
    Disk::reset();
    writer->release_one();  // the disk would take the second, but it holds the first
    EXPECT_EQ(Disk::writes, 0);
    testing::internal::CaptureStderr();
    ban_writes_collect(ts.server);
    testing::internal::GetCapturedStderr();
    const std::string failed = "Ban list could not be written (No space left on device); nothing was changed";
    EXPECT_EQ(console_replies(), (Texts{failed, failed}));
    EXPECT_EQ(file_ips(), Texts{"9.9.9.9"});
    EXPECT_FALSE(banned(ip(1, 1, 1, 1)));
    EXPECT_FALSE(banned(ip(2, 2, 2, 2)));

    // A command after a failure that is not answered yet sees the failure first.
    Disk::full = true;
    run(nullptr, "/pban", "3.3.3.3");
    writer->release();
    Disk::reset();
    testing::internal::CaptureStderr();
    run(nullptr, "/pban", "4.4.4.4");
    testing::internal::GetCapturedStderr();
    write_and_collect();
    EXPECT_EQ(console_replies(), (Texts{failed, "IP 4.4.4.4 has been permanently banned"}));
    EXPECT_EQ(file_ips(), (Texts{"9.9.9.9", "4.4.4.4"}));
}

TEST_F(BanWrites, TheServersOwnVersionIsNotReadBackButAnotherOneIs) {
    run(nullptr, "/pban", "1.1.1.1");
    write_and_collect();
    // Other bytes in place of the version just written, with its size and
    // time: were it taken for a change by someone else, it would be read.
    const std::string path = ts.server.bans_path;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string other = read_text(path);
    const size_t at = other.find("1.1.1.1");
    ASSERT_NE(at, std::string::npos);
    other.replace(at, 7, "1.1.1.2");
    {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
        close(fd);
    }
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(banned(ip(1, 1, 1, 1)));
    EXPECT_FALSE(banned(ip(1, 1, 1, 2)));

    // A new version from someone else is read, and the next command builds on it.
    write_text(path, R"({"Bans": [{"Name": "edit", "IP": "6.6.6.6", "Time": 0}]})");
    EXPECT_FALSE(banned(ip(1, 1, 1, 1)));
    EXPECT_TRUE(banned(ip(6, 6, 6, 6)));
    run(nullptr, "/pban", "7.7.7.7");
    write_and_collect();
    EXPECT_EQ(file_ips(), (Texts{"6.6.6.6", "7.7.7.7"}));
}

TEST_F(BanWrites, ExpiredEntriesAreRemovedThroughTheWriter) {
    const double now = double(ts.clock->now_ns()) / 60e9;
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "gone", "IP": "5.5.5.5", "Time": )" +
                                        std::to_string(now - 1) +
                                        R"(, "Reason": "r"}, {"Name": "x", "IP": "9.9.9.9", "Time": 0}]})");
    EXPECT_FALSE(banned(ip(5, 5, 5, 5)));
    EXPECT_EQ(file_bans().size(), 2u);  // not yet written
    EXPECT_FALSE(banned(ip(5, 5, 5, 5)));
    write_and_collect();
    EXPECT_EQ(file_ips(), Texts{"9.9.9.9"});
    EXPECT_EQ(ts.take_log(), "");
}

TEST_F(BanWrites, ABrokenFileIsNeverOverwrittenByTheCheck) {
    const double now = double(ts.clock->now_ns()) / 60e9;
    write_text(ts.server.bans_path,
               R"({"Bans": [{"Name": "gone", "IP": "5.5.5.5", "Time": )" + std::to_string(now - 1) + "}]}");
    ASSERT_FALSE(banned(ip(1, 2, 3, 4)));  // read: the entry is in the list, run out
    write_text(ts.server.bans_path, "{\"Bans\": [");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(banned(ip(5, 5, 5, 5)));
    write_and_collect();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(ts.server.bans_path), "{\"Bans\": [");
}

// ---- no command removes entries of the other kind -------------------------------

TEST(BanKinds, NoUnbanEmptiesTheListOfTheOtherKind) {
    ScratchDir dir;
    TestServer ts;
    ts.server.bans_path = dir.file("Bans.json");
    const ordered_json address = {{"Name", "a"}, {"IP", "1.2.3.4"}, {"Time", 0.0}};
    const ordered_json range = {
        {"Name", "r"}, {"start_of_range", "10.0.0.1"}, {"end_of_range", "10.0.0.9"}, {"Time", 0.0}};
    // A range entry as older files write it, with an "IP" of 0.0.0.0.
    const ordered_json old_range = {
        {"Name", "o"}, {"IP", "0.0.0.0"}, {"start_of_range", "11.0.0.1"}, {"end_of_range", "11.0.0.9"}, {"Time", 0.0}};
    const ordered_json half_range = {{"Name", "h"}, {"start_of_range", "12.0.0.1"}, {"Time", 0.0}};
    const ordered_json all = {address, range, old_range, half_range};
    write_text(ts.server.bans_path, ordered_json({{"Bans", all}}).dump(4));

    auto console = [&](const std::string& word, const std::string& arg) {
        CommandCall call;
        call.from_console = true;
        call.argv[0] = word;
        call.argv[1] = arg;
        call.argc = 2;
        handler_for(word)(ts.server, call);
        Texts replies = info_lines(ts.take_log());
        return replies.empty() ? std::string() : replies.back();
    };
    auto bans = [&] { return ordered_json::parse(read_text(ts.server.bans_path))["Bans"]; };

    // The sequence that once removed every entry.
    EXPECT_EQ(console("/unbanrange", "0.0.0.0 0.0.0.0"), "IP range 0.0.0.0-0.0.0.0 not found in banned IP ranges");
    EXPECT_EQ(console("/unban", "0.0.0.0"), "IP 0.0.0.0 not found in banned IP list");
    EXPECT_EQ(bans(), all);
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 5)).outcome, BanOutcome::Banned);
    EXPECT_EQ(ban_check(ts.server, ip(1, 2, 3, 4)).outcome, BanOutcome::Banned);

    // Each kind is still removed by its own command.
    EXPECT_EQ(console("/unbanrange", "11.0.0.1 11.0.0.9"), "IP range 11.0.0.1-11.0.0.9 unbanned");
    EXPECT_EQ(console("/unbanrange", "12.0.0.1 0.0.0.0"), "IP range 12.0.0.1-0.0.0.0 unbanned");
    EXPECT_EQ(console("/unban", "1.2.3.4"), "IP 1.2.3.4 unbanned");
    EXPECT_EQ(bans(), ordered_json({range}));
    // An address entry of 0.0.0.0 is an address entry.
    write_text(ts.server.bans_path, ordered_json({{"Bans", {range, {{"Name", "z"}, {"IP", "0.0.0.0"}}}}}).dump(4));
    EXPECT_EQ(console("/unbanrange", "0.0.0.0 0.0.0.0"), "IP range 0.0.0.0-0.0.0.0 not found in banned IP ranges");
    EXPECT_EQ(console("/unban", "0.0.0.0"), "IP 0.0.0.0 unbanned");
    EXPECT_EQ(bans(), ordered_json({range}));
}

TEST(BanKinds, EntriesAreToldApartByTheirKeys) {
    struct Case {
        const char* entry;
        bool address, range;
    };
    const Case cases[] = {
        {R"({"IP": "1.2.3.4"})", true, false},
        {R"({"IP": "0.0.0.0"})", true, false},
        {R"({"start_of_range": "1.0.0.0", "end_of_range": "1.0.0.9"})", false, true},
        {R"({"end_of_range": "1.0.0.9"})", false, true},
        {R"({"IP": "0.0.0.0", "start_of_range": "1.0.0.0"})", false, true},
        {R"({"IP": "0.0.0.0/32", "end_of_range": "1.0.0.9"})", false, true},
        {R"({"IP": "0.0.0.0/8", "start_of_range": "1.0.0.0"})", true, false},  // a block of its own
        {R"({"IP": "1.2.3.4", "start_of_range": "1.0.0.0"})", true, false},
        {R"({"IP": 7, "start_of_range": "1.0.0.0"})", true, false},
        {R"({"Name": "n"})", false, false},
        {R"(7)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const ordered_json entry = ordered_json::parse(c.entry);
        EXPECT_EQ(ban_entry_is_address(entry), c.address);
        EXPECT_EQ(ban_entry_is_range(entry), c.range);
    }
}

// ---- what a crash leaves -------------------------------------------------------

TEST(BanTempFiles, ThoseACrashLeftAreRemovedAtStart) {
    ScratchDir dir;
    TestServer ts;
    ts.server.bans_path = dir.file("Bans.json");
    write_text(ts.server.bans_path, R"({"Bans": []})");
    for (const char* name : {"Bans.json.tmp.a1B2c3", "Bans.json.tmp.ZZZZZZ"}) write_text(dir.file(name), "{\"Ba");
    // Names mkstemp does not make from ours stay.
    const char* kept[] = {"Bans.json.tmp.abc", "Bans.json.tmp.abcdefg", "Bans.json.tmp.ab-def", "Other.json.tmp.abcdef",
                          "Bans.json.bak"};
    for (const char* name : kept) write_text(dir.file(name), "x");
    fs::create_directory(dir.file("Bans.json.tmp.folder"));

    std::string error;
    ASSERT_TRUE(ban_list_load(ts.server, &error)) << error;
    EXPECT_FALSE(fs::exists(dir.file("Bans.json.tmp.a1B2c3")));
    EXPECT_FALSE(fs::exists(dir.file("Bans.json.tmp.ZZZZZZ")));
    for (const char* name : kept) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
    EXPECT_EQ(info_lines(ts.take_log()), Texts{"Removed 2 unfinished copies of " + ts.server.bans_path +
                                               " that an interrupted write left behind"});
    EXPECT_EQ(read_text(ts.server.bans_path), R"({"Bans": []})");
}

// ---- the thread -----------------------------------------------------------------

TEST(BanWriterThread_, WritesInOrderAndReportsEveryBatch) {
    ScratchDir dir;
    const std::string path = dir.file("Bans.json");
    BanWriterThread writer;
    BanBatch sync;
    sync.type = BanBatch::Type::Sync;
    sync.path = path;
    sync.changes.push_back(BanChange::replace(ordered_json::parse(R"({"Bans": [], "Other": 1})")));
    writer.post(std::move(sync));
    for (uint64_t seq = 1; seq <= 20; ++seq) {
        BanBatch b;
        b.seq = seq;
        b.path = path;
        b.changes.push_back(BanChange::append({{"IP", "10.0.0." + std::to_string(seq)}}));
        if (seq % 5 == 0) b.changes.push_back(BanChange::erase({0}));
        writer.post(std::move(b));
    }
    writer.drain();
    std::vector<BanWriteResult> results;
    writer.take_results(results);
    ASSERT_EQ(results.size(), 20u);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].seq, i + 1);
        EXPECT_TRUE(results[i].ok) << results[i].error;
    }
    ordered_json doc = ordered_json::parse(read_text(path));
    EXPECT_EQ(doc["Other"], 1);
    ASSERT_EQ(doc["Bans"].size(), 16u);
    EXPECT_EQ(doc["Bans"][0]["IP"], "10.0.0.5");
    EXPECT_EQ(doc["Bans"][15]["IP"], "10.0.0.20");
    // The last result's stamp is that of the file now.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(results.back().stamp.inode, st.st_ino);
    EXPECT_EQ(results.back().stamp.size, st.st_size);
}

// ---- the copies stay in step -----------------------------------------------------

TEST(BanEdits, EveryChangeIsTakenBackExactly) {
    BanList list;
    list.document = ordered_json::parse(R"({"Bans": [{"IP": "1.0.0.1"}, {"IP": "1.0.0.2"}, {"IP": "1.0.0.3"},
        {"start_of_range": "2.0.0.0", "end_of_range": "2.0.0.9"}, {"IP": "1.0.0.5"}, {"IP": "1.0.0.6/24"}]})");
    ban_list_compile(list);
    const ordered_json before = list.document;
    const size_t entries = list.entries.size();
    std::vector<BanChange> changes;
    changes.push_back(BanChange::erase({0, 2, 3}));
    changes.push_back(BanChange::append({{"IP", "3.0.0.1"}}));
    changes.push_back(BanChange::erase({1, 3}));
    changes.push_back(BanChange::append({{"start_of_range", "4.0.0.0"}, {"end_of_range", "4.0.0.1"}}));
    changes.push_back(BanChange::erase({0}));
    changes.push_back(BanChange::erase({0, 1}));

    // The same changes on a bare copy of the document, as the writer makes them.
    ordered_json copy = before;
    std::vector<BanListUndo> undo(changes.size());
    std::vector<BanDocumentUndo> copy_undo(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        BanChange mine = changes[i];
        ASSERT_TRUE(ban_change_fits(list.document, mine)) << i;
        ban_list_apply(list, std::move(mine), undo[i]);
        ban_document_apply(copy, std::move(changes[i]), copy_undo[i]);
        ASSERT_EQ(copy, list.document) << i;
        ASSERT_EQ(list.entries.size(), list.document["Bans"].size()) << i;
        ASSERT_EQ(list.keys.size(), list.document["Bans"].size()) << i;
    }
    EXPECT_EQ(list.document["Bans"], ordered_json::array());
    for (size_t i = changes.size(); i-- > 0;) {
        ban_list_undo(list, undo[i]);
        ban_document_undo(copy, copy_undo[i]);
    }
    EXPECT_EQ(list.document, before);
    EXPECT_EQ(copy, before);
    BanList fresh;
    fresh.document = before;
    ban_list_compile(fresh);
    ASSERT_EQ(list.entries.size(), entries);
    ASSERT_EQ(list.keys.size(), entries);
    for (size_t i = 0; i < entries; ++i) {
        EXPECT_EQ(list.entries[i].low[0], fresh.entries[i].low[0]) << i;
        EXPECT_EQ(list.entries[i].high[0], fresh.entries[i].high[0]) << i;
        EXPECT_EQ(list.entries[i].low[1], fresh.entries[i].low[1]) << i;
        EXPECT_EQ(list.keys[i].ip, fresh.keys[i].ip) << i;
        EXPECT_EQ(list.keys[i].range, fresh.keys[i].range) << i;
        EXPECT_EQ(list.keys[i].flags, fresh.keys[i].flags) << i;
    }
    // Positions past the end, or not ascending, do not fit.
    EXPECT_FALSE(ban_change_fits(before, BanChange::erase({6})));
    EXPECT_FALSE(ban_change_fits(before, BanChange::erase({2, 2})));
    EXPECT_FALSE(ban_change_fits(before, BanChange::erase({3, 1})));
}

TEST(BanEdits, CoveredRangesOfAppendedEntriesMatchACompiledList) {
    const char* entries[] = {
        R"({"IP": "10.0.0.5"})",
        R"({"IP": "10.0.0.7"})",
        R"({"IP": "10.0.0.6"})",  // joins the two before
        R"({"start_of_range": "9.0.0.0", "end_of_range": "10.0.0.4"})",
        R"({"IP": "200.1.2.3/8"})",
        R"({"start_of_range": "255.255.255.250", "end_of_range": "255.255.255.255"})",
        R"({"IP": "255.255.255.249"})",
        R"({"start_of_range": "11.0.0.0", "end_of_range": "10.0.0.0"})",  // empty
        R"({"start_of_range": "0.0.0.1", "end_of_range": "8.255.255.255"})",
    };
    BanList grown;
    BanList whole;
    whole.document["Bans"] = ordered_json::array();
    for (const char* text : entries) {
        SCOPED_TRACE(text);
        BanListUndo undo;
        ban_list_apply(grown, BanChange::append(ordered_json::parse(text)), undo);
        whole.document["Bans"].push_back(ordered_json::parse(text));
        ban_list_compile(whole);
        EXPECT_EQ(grown.covered, whole.covered);
    }
}

}  // namespace
