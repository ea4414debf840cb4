// The load tool against the real server: a handful of bots on a small flat
// world for a few seconds, judged by the summary it writes, never by its
// timings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "program_run.h"
#include "scratch_dir.h"
#include "server_process.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A path fixed at compile time; when it is empty, the tests here skip instead of failing.
const std::string BOT = TESSARK_BOT_BIN;
// The --map-size argument in run_bots spells out the same 64, so the two have to change together.
constexpr uint16_t SIZE = 64;

// Each test gets its own server and scratch directory. A test may call run_bots more than once:
// the server stays up, while the summary file and the run member then describe the latest call.
class BotE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs.
        if (BOT.empty()) GTEST_SKIP() << "tessark-bot not built";
        server.write_flat_map(ServerProcess::FlatMap{.size_x = SIZE, .size_y = SIZE, .size_z = SIZE});
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    }
    void TearDown() override {
        // No server is running after a skip or a failed start, so there is nothing to stop then.
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0) << server.errors();
        }
    }

    // Runs the bots against the server and reads the JSON summary.
    Json run_bots(std::vector<std::string> args) {
        std::vector<std::string> argv = {
            BOT, "--port", std::to_string(server.port()), "--map-size", "64,64,64", "--json", summary_path, "--quiet"};
        // The caller's options come after the common ones. Even with --quiet the summary table is
        // still printed, and tests look for its rows in run.out.
        argv.insert(argv.end(), args.begin(), args.end());
        run = run_program(argv, 60s);
        // EXPECT is used throughout because the ASSERT macros return without a value and so do not
        // compile in a function that returns Json.
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string text = read_text(summary_path);
        // With exceptions turned off, a missing or broken summary gives a discarded value, which
        // is reported here together with the text that was read.
        Json summary = Json::parse(text, nullptr, false);
        EXPECT_FALSE(summary.is_discarded()) << text;
        // An empty object can still be indexed by the caller: a missing key reads as null, which
        // equals no expected number.
        return summary.is_discarded() ? Json::object() : summary;
    }

    ServerProcess server;
    ScratchDir scratch;
    // Initialised from scratch, so it has to be declared after it.
    std::string summary_path = scratch.file("summary.json");
    ProgramRun run;
};

TEST_F(BotE2E, BotsPlayEveryActionAndAllGetIn) {
    Json s = run_bots({"--bots", "4", "--seconds", "3", "--mix",
                       "walk=1,turn=1,build=1,dig=1,shoot=1,grenade=1,chat=1,team=1,rejoin=1"});
    ASSERT_TRUE(s.contains("per_bot"));
    EXPECT_EQ(s["bots"], 4);
    EXPECT_EQ(s["joined"], 4);
    EXPECT_EQ(s["refusals"]["count"], 0) << s["refusals"].dump();
    EXPECT_EQ(s["disconnects"]["count"], 0) << s["disconnects"].dump();
    EXPECT_EQ(s["join_failures"]["count"], 0) << s["join_failures"].dump();
    // The mix includes rejoin, so a bot may join again and add another sample; four is the least,
    // not the exact count.
    EXPECT_GE(s["join_ms"]["count"].get<int>(), 4);
    EXPECT_GT(s["world_update_gap_ms"]["count"].get<int>(), 0);
    ASSERT_EQ(s["per_bot"].size(), 4u);
    for (const Json& bot : s["per_bot"]) {
        EXPECT_GE(bot["joins"].get<int>(), 1) << bot.dump();
        EXPECT_GT(bot["world_updates"].get<int>(), 0) << bot.dump();
        EXPECT_GT(bot["received_bytes_per_second"].get<double>(), 0.0) << bot.dump();
    }
    EXPECT_GT(s["sent"]["position"].get<int>(), 0);
    int acted = 0;
    // The kinds are added up because a run of three seconds does not promise that each of them
    // comes up.
    for (const char* kind : {"walk", "turn", "build", "spade_hit", "shot", "grenade", "chat"})
        acted += s["sent"][kind].get<int>();
    EXPECT_GT(acted, 0) << s["sent"].dump();

    // The table on standard output carries the same figures.
    for (const char* row : {"join time (ms)", "WorldUpdate gap (ms)", "received bytes/s/bot", "position corrections",
                            "refusals", "disconnects"})
        EXPECT_NE(run.out.find(row), std::string::npos) << row << "\n" << run.out;
    EXPECT_TRUE(server.running());
    EXPECT_NE(server.output().find("Player bot03"), std::string::npos);
}

TEST_F(BotE2E, WalkingBotsAreNotCorrected) {
    Json s = run_bots({"--bots", "4", "--seconds", "3", "--mix", "walk=3,turn=1"});
    EXPECT_EQ(s["joined"], 4);
    // These two make the zero below mean something: without walking or position reports there
    // would be nothing to correct.
    EXPECT_GT(s["sent"]["walk"].get<int>(), 0);
    EXPECT_GT(s["sent"]["position"].get<int>(), 0);
    EXPECT_EQ(s["position_corrections"], 0) << s["per_bot"].dump();
}

// At a real client's rate every report carries the orientation too, and the
// server takes them all without a correction or a disconnect.
TEST_F(BotE2E, BotsReportingEveryFrameAreTakenAsClients) {
    Json s = run_bots({"--bots", "4", "--seconds", "3", "--mix", "walk=3,turn=1", "--report-rate", "60"});
    EXPECT_EQ(s["joined"], 4);
    EXPECT_EQ(s["disconnects"]["count"], 0) << s["disconnects"].dump();
    EXPECT_EQ(s["position_corrections"], 0) << s["per_bot"].dump();
    const int positions = s["sent"]["position"].get<int>(), orientations = s["sent"]["orientation"].get<int>();
    // Checked before the equality, which would also hold if both were zero.
    EXPECT_GT(orientations, 0);
    EXPECT_EQ(orientations, positions);
    // At least one a second while playing: the world updates alone are more.
    EXPECT_EQ(s["datagrams_received_per_second_per_bot"]["count"], 4);
    // The minimum over the four bots, so even the one that received least is above the limit.
    EXPECT_GT(s["datagrams_received_per_second_per_bot"]["min"].get<double>(), 1.0);
    EXPECT_NE(run.out.find("datagrams in/s/bot"), std::string::npos) << run.out;

    // Without the option a bot reports its position alone.
    Json plain = run_bots({"--bots", "2", "--seconds", "1", "--mix", "walk=1"});
    EXPECT_GT(plain["sent"]["position"].get<int>(), 0);
    // The key has to be there with a zero: a missing one would read as null, which does not equal
    // 0.
    EXPECT_EQ(plain["sent"]["orientation"], 0);
}

TEST_F(BotE2E, BotsBeyondTheThirtyTwoSlotsAreRefusedAsServerFull) {
    // 34 bots for 32 slots leave two refused. run_bots still expects exit status 0, so refusals do
    // not make the run a failure as long as others get in.
    Json s = run_bots({"--bots", "34", "--seconds", "2", "--mix", "none"});
    EXPECT_EQ(s["joined"], 32);
    EXPECT_EQ(s["refusals"]["count"], 2) << s["refusals"].dump();
    EXPECT_EQ(s["refusals"]["by_reason"]["server full"], 2) << s["refusals"].dump();
    for (const Json& r : s["refusals"]["list"]) EXPECT_EQ(r["code"], 4);
    // A refused bot is counted under refusals only, not here as well.
    EXPECT_EQ(s["disconnects"]["count"], 0);
}

TEST_F(BotE2E, JoinersComeOneAtATimeAndLeaveForTheNext) {
    // With one joiner a second, 3.5 seconds leave room for starts near 1, 2 and 3 seconds; asking
    // for two allows for a slow machine.
    Json s = run_bots({"--bots", "2", "--seconds", "3.5", "--join-every", "1", "--mix", "walk=1"});
    EXPECT_GE(s["joiners"].get<int>(), 2);
    EXPECT_EQ(s["refusals"]["count"], 0) << s["refusals"].dump();
    int joiners_in = 0;
    for (const Json& bot : s["per_bot"])
        if (bot["joiner"].get<bool>()) joiners_in += bot["joins"].get<int>() > 0;
    EXPECT_GE(joiners_in, 1) << s["per_bot"].dump();
}

TEST(BotCommandLineE2E, HelpExplainsAndBadOptionsAreRefused) {
    if (BOT.empty()) GTEST_SKIP() << "tessark-bot not built";
    ProgramRun help = run_program({BOT, "--help"}, 10s);
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--host", "--port", "--bots", "--seconds", "--mix", "--join-every", "--json", "--quiet", "--report-rate"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    ProgramRun bad = run_program({BOT, "--bots", "0"}, 10s);
    // Status 2 marks a bad command line, apart from the 1 of a run in which no bot got in.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--bots"), std::string::npos) << bad.err;
}

TEST(BotCommandLineE2E, NoServerIsAFailureNotASuccess) {
    if (BOT.empty()) GTEST_SKIP() << "tessark-bot not built";
    // A port that was free when asked for, so no server is expected to answer on it.
    const uint16_t port = ServerProcess::free_udp_port();
    ProgramRun r = run_program({BOT, "--port", std::to_string(port), "--bots", "2", "--seconds", "1", "--quiet"}, 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no bot got into the game"), std::string::npos) << r.err;
    // The spaces belong to the table's column layout; a change of its width breaks this match.
    EXPECT_NE(r.out.find("in the game              0 of 2 bots"), std::string::npos) << r.out;
}

}  // namespace
