// What the bridge prints: the timestamp each line starts with, the log file
// beside the console and its rotation, and which failures to reach the
// broker are said.

#include "bridge/lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace kvos::bridge;
using namespace std::chrono_literals;

namespace {

// Checks the bridge's printed lines against a clock the test sets by hand, so timestamps can be
// compared to the letter. The `BridgeLog` tests collect console lines in a vector and read the log
// file back as raw bytes, which keeps its line ends visible. The `ReachFailures` tests pass the
// time in as an argument, so a minute's silence needs no waiting.
std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BridgeLog : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::path(::testing::TempDir()) / ("kvos_lines_" + std::string(test->name()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::vector<std::string> console_;
    // The last value is the offset from UTC in minutes: 60 is printed as +01:00. `now_` and
    // `console_` stand before `lines_` because its two callbacks use them; members are destroyed
    // in reverse, so both outlive it.
    LocalTime now_{2027, 1, 4, 9, 15, 2, 118, 60};
    BridgeLines lines_{[this](const std::string& line) { console_.push_back(line); }, [this] { return now_; }};
};

}  // namespace

TEST(BridgeLines, TimestampsAreIsoToTheMillisecondWithTheOffset) {
    static const struct {
        LocalTime time;
        const char* text;
    } cases[] = {
        {{2027, 1, 4, 9, 15, 2, 118, 60}, "2027-01-04T09:15:02.118+01:00"},
        {{2026, 12, 31, 23, 59, 59, 999, 0}, "2026-12-31T23:59:59.999+00:00"},
        {{2027, 7, 1, 0, 0, 0, 5, -270}, "2027-07-01T00:00:00.005-04:30"},
        {{2027, 3, 9, 18, 4, 30, 40, 345}, "2027-03-09T18:04:30.040+05:45"},
    };
    for (const auto& c : cases) EXPECT_EQ(isoTimestamp(c.time), c.text);
}

TEST_F(BridgeLog, TheFileHoldsTheConsolesLinesAppendedToWhatWasThere) {
    const auto file = folder_ / "bridge.log";
    std::ofstream(file, std::ios::binary) << "an earlier run\r\n";
    // Said before `logTo()`, so it is on the console only; the file does not get earlier lines
    // afterwards.
    lines_.say("kvos: before the file");
    lines_.logTo(file);
    lines_.say("kvos: bridge deskA: online");
    now_.millisecond = 119;
    lines_.say("kvos: bridge deskA: desk deskB is online");
    EXPECT_EQ(console_, (std::vector<std::string>{"2027-01-04T09:15:02.118+01:00 kvos: before the file",
                                                  "2027-01-04T09:15:02.118+01:00 kvos: bridge deskA: online",
                                                  "2027-01-04T09:15:02.119+01:00 kvos: bridge deskA: desk deskB is online"}));
    // Lines in the file end in a carriage return and a line feed, while the console callback gets
    // them without an end. The clock is read for each line, hence 118 and then 119.
    EXPECT_EQ(contentOf(file), "an earlier run\r\n" + console_[1] + "\r\n" + console_[2] + "\r\n");
}

// Each line is whole in one file: the one that would pass the size begins
// the next, and only one file before the current one is kept.
TEST_F(BridgeLog, PastItsSizeTheFileIsRenamedAndBegunAgain) {
    const auto file = folder_ / "bridge.log";
    std::filesystem::path older = file;
    older += ".1";
    const std::string text(60, 'x');  // 30 of timestamp and blank, 2 of line end: 92 bytes a line
    // Two lines make 184 bytes and fit in 200. The third, one character longer, is 93 and would
    // make 277, so the file is renamed first.
    lines_.logTo(file, 200);
    for (int i = 0; i < 2; ++i) lines_.say(text);
    EXPECT_FALSE(std::filesystem::exists(older));
    lines_.say(text + "3");
    EXPECT_EQ(std::filesystem::file_size(older), 184u);
    EXPECT_EQ(contentOf(file), console_[2] + "\r\n");
    // The fourth line fits beside the third (186 bytes), the fifth does not. The second rename
    // replaces the older file, so the first two lines are gone by then.
    for (int i = 4; i <= 5; ++i) lines_.say(text + std::to_string(i));
    EXPECT_EQ(contentOf(older), console_[2] + "\r\n" + console_[3] + "\r\n");
    EXPECT_EQ(contentOf(file), console_[4] + "\r\n");
}

TEST_F(BridgeLog, AFileThatCannotBeOpenedIsRefusedByName) {
    // Missing folders are not created for a log file; the error names the full path so that the
    // user sees which one was meant.
    const auto file = folder_ / "no such folder" / "bridge.log";
    try {
        lines_.logTo(file);
        FAIL() << "a log file in a missing folder was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot open the log file " + file.string());
    }
    // Said on the console alone, as before the file was named.
    lines_.say("kvos: bridge deskA: cannot open the log file");
    EXPECT_EQ(console_, (std::vector<std::string>{"2027-01-04T09:15:02.118+01:00 kvos: bridge deskA: cannot open the log file"}));
}

TEST(ReachFailures, AReasonIsSaidWhenItChangesAndOtherwiseOnceAMinute) {
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    static const struct {
        std::size_t endpoint;
        const char* reason;
        std::chrono::seconds after;
        // The steps share one object, so their order matters. The minute counts from the last time
        // a reason was said for that endpoint: after 62 s, 121 s is 59 later and silent, 122 s is
        // 60 later and said. What endpoint 1 does in between does not move it.
        bool said;
    } steps[] = {
        {0, "connection refused", 0s, true},
        {0, "connection refused", 1s, false},
        {0, "connection refused", 59s, false},
        {0, "connection refused", 60s, true},
        {0, "timed out", 61s, true},
        {0, "connection refused", 62s, true},
        {1, "connection refused", 63s, true},  // another node of the list has its own
        {1, "connection refused", 90s, false},
        {0, "connection refused", 121s, false},
        {0, "connection refused", 122s, true},
    };
    ReachFailures failures;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.reason) + " at " + std::to_string(step.after.count()) + " s");
        EXPECT_EQ(failures.due(step.endpoint, step.reason, start + step.after), step.said);
    }
    // Reaching the broker forgets the reasons: at 123 s, one second after the last line, the same
    // failure is said again.
    failures.reached();
    EXPECT_TRUE(failures.due(0, "connection refused", start + 123s));
}

TEST(ReachFailures, TheLineNamesTheBrokerWhyAndTheWaitInWholeSeconds) {
    // The wait is rounded up, so it never reads 0 s: 250 ms becomes 1 and 14,001 ms becomes 15,
    // while an even 30,000 stays 30.
    EXPECT_EQ(unreachableLine("mqtt://127.0.0.1:1884", "connection refused", 250ms),
              "cannot reach the broker mqtt://127.0.0.1:1884: connection refused; trying again in 1 s");
    EXPECT_EQ(unreachableLine("mqtts://h:8883", "timed out", 30000ms),
              "cannot reach the broker mqtts://h:8883: timed out; trying again in 30 s");
    EXPECT_EQ(unreachableLine("mqtt://h:1883", "timed out", 14001ms),
              "cannot reach the broker mqtt://h:1883: timed out; trying again in 15 s");
}
