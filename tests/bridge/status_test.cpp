// A desk's status as its bridge writes it and `kvos status` reads it: the
// JSON both ways, what the bridge keeps and when it says it, and the table.

#include "bridge/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/journal.h"

using namespace kvos::bridge;

namespace {

// Takes a desk's status through its whole course: filled in by hand or by a `StatusKeeper`,
// written by `statusPayload()`, read by `parseStatus()` and shown by `statusTable()` or
// `statusJson()`. The parser tests feed it text no kvos of this kind would write, some to be
// accepted and some refused. The keeper tests use a real journal, because the waiting and
// delivered counts come from it, and pass the time in themselves. The table tests combine statuses
// with presence texts that agree or disagree with them.
DeskStatus fullStatus() {
    DeskStatus status;
    status.desk = "deskA";
    status.kvos = "1.0.0";
    status.run = "0123abcd";
    status.state = std::string(statusRunning);
    status.started = "2027-01-04T07:00:00.125Z";
    status.said = "2027-01-04T07:01:02.003Z";
    status.broker = "mqtts://[::1]:8883";
    // What a title may hold that JSON must escape, and what it need not.
    status.exports = {"Alpha \"quoted\" \\ back", "Ω-Zürich \xF0\x9F\x98\x80", "tab\there\x01"};
    status.imports = {{"Beta", "deskB"}};
    // After the online flag come texts held, bytes held, texts sent and texts delivered, then the
    // last problem and its time. The two rows differ in each of these, so fields swapped between
    // writer and reader would show.
    status.farDesks = {{"deskB", true, 3, 120, 10, 7, "", ""},
                  {"deskC", false, 0, 0, 0, 0, "refused a text: the journal would pass journal_limit (64 bytes)",
                   "2027-01-04T07:00:30.000Z"}};
    return status;
}

}  // namespace

TEST(Status, WhatTheBridgeWritesReadsBackAsItWas) {
    const DeskStatus status = fullStatus();
    const std::string payload = statusPayload(status);
    EXPECT_EQ(payload.find('\t'), std::string::npos) << "control characters are escaped";
    EXPECT_NE(payload.find("\"version\":1"), std::string::npos) << payload;
    const auto read = parseStatus(payload);
    ASSERT_TRUE(read) << payload;
    EXPECT_EQ(*read, status);

    // The same round trip with empty parts: no broker, no far desks and a stop time set. Empty
    // fields must come back as empty and not make the text unreadable.
    DeskStatus stopped = status;
    stopped.state = std::string(statusStopped);
    stopped.stopped = "2027-01-04T08:00:00.000Z";
    stopped.broker.clear();
    stopped.farDesks.clear();
    EXPECT_EQ(parseStatus(statusPayload(stopped)), stopped);
}

// A later kvos may add fields and write what another JSON writer would.
TEST(Status, AReaderTakesWhatItKnowsAndLeavesTheRest) {
    // What each part must lead to: version 2 and unknown fields, nested or not, are accepted; the
    // 5 among the titles is left out; 4.0 counts as 4; -3 becomes 0; the escaped surrogate pair
    // joins into one four-byte character, and an escaped slash is a plain one.
    const auto read = parseStatus(
        R"( { "version" : 2, "desk":"deskA", "state":"running", "future":{"deep":[1,2,{"x":null}]},)"
        R"( "exports":["\u00e9\ud83d\ude00\/", 5], "far":[{"desk":"deskB","held_texts":4.0,"online":true,)"
        R"( "sent":-3, "later":"x"}], "run":"r\n1" } )");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 2);
    EXPECT_EQ(read->run, "r\n1");
    EXPECT_EQ(read->exports, (std::vector<std::string>{"\xC3\xA9\xF0\x9F\x98\x80/"})) << "a title that is no text is left";
    ASSERT_EQ(read->farDesks.size(), 1u);
    EXPECT_EQ(read->farDesks[0].heldTexts, 4u);
    EXPECT_TRUE(read->farDesks[0].online);
    EXPECT_EQ(read->farDesks[0].sent, 0u) << "a count below zero";
    // Half a surrogate pair has no character of its own, so the replacement character takes its
    // place and the rest of the title, the x, is kept.
    EXPECT_EQ(parseStatus(R"({"version":1,"desk":"d","state":"running","exports":["\ud800x"]})")->exports,
              (std::vector<std::string>{"\xEF\xBF\xBDx"}))
        << "a lone surrogate";
}

TEST(Status, AnythingElseIsNoStatus) {
    // Forty arrays inside each other are valid JSON, yet refused: the parser limits its depth, so
    // a payload from the network cannot drive it arbitrarily deep. The three or four levels of the
    // test above are within the limit.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // Version, desk and state are each required. The rest are errors of form: text after the
    // object, an object or string cut short, a raw tab inside a string, an unknown escape, a
    // misspelt literal and a doubled comma.
    for (const std::string& payload : std::vector<std::string>{
             "", "online", "[]", "{}", R"({"desk":"d","state":"running"})", R"({"version":1,"state":"running"})",
          R"({"version":1,"desk":"d"})", R"({"version":1,"desk":"d","state":"running"} x)",
          R"({"version":1,"desk":"d","state":"running")", R"({"version":1,"desk":"d","state":"run)",
          R"({"version":1,"desk":"d","state":"a	b"})", R"({"version":1,"desk":"d","state":"\q"})",
          R"({"version":1,"desk":"d","state":"running","x":tru})", R"({"version":1,,"desk":"d"})",
          R"({"version":1,"desk":"d","state":"running","x":)" + deep + "}"}) {
        EXPECT_FALSE(parseStatus(payload)) << payload;
    }
}

TEST(Status, TimesAreUtcToTheMillisecond) {
    using namespace std::chrono;
    // Each part is below its full width, so the result also shows the padding: 9 seconds become 09
    // and 42 milliseconds become 042.
    const auto time = sys_days{year{2027} / 1 / 4} + hours{7} + minutes{5} + seconds{9} + milliseconds{42};
    EXPECT_EQ(isoTimeUtc(time), "2027-01-04T07:05:09.042Z");
}

class StatusKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::path(::testing::TempDir()) / ("kvos_status_" + std::string(test->name()));
        std::filesystem::remove_all(folder_);
        // Lives as long as the test. The keepers are given a reference to it and are locals of the
        // test body, so they are gone before TearDown closes it.
        journal_ = std::make_unique<Journal>(folder_, 1 << 20);
    }
    void TearDown() override {
        // Closed first, so that the journal does not hold its file open while the folder is
        // removed.
        journal_.reset();
        std::filesystem::remove_all(folder_);
    }

    void append(const std::string& desk, const std::string& payload) {
        ASSERT_TRUE(journal_->append(desk, journal_->nextSequence(desk), payload));
    }

    // The part of a status a keeper cannot find out for itself. Counts, link and far desks are
    // left empty for it to fill in.
    static DeskStatus identity() {
        DeskStatus status;
        status.desk = "deskA";
        status.run = "r1";
        return status;
    }

    std::filesystem::path folder_;
    std::unique_ptr<Journal> journal_;
};

// What waits for a far desk is the journal's; what was sent and delivered
// counts from the start, not what an earlier run left acknowledged.
TEST_F(StatusKeeperTest, ItCountsWhatWaitsAndWhatWentSinceTheStart) {
    append("deskB", "old1");
    append("deskB", "old2");
    // This acknowledgement precedes the keeper, so it is the starting point for the delivered
    // count: 1 here, 3 at the end, which gives 2.
    journal_->acknowledge("deskB", 1);
    StatusKeeper keeper(identity(), *journal_);
    keeper.farDesks({{"deskB", true}, {"deskC", false}});
    for (const char* text : {"new-1", "new-22", "new-333"}) {
        append("deskB", text);
        keeper.sent("deskB");
    }
    // Of the five entries, 4 and 5 are left. They are new-22 and new-333, hence 6 + 7 bytes
    // waiting. The keeper is not told of this; it has to see it in the journal.
    journal_->acknowledge("deskB", 3);
    keeper.problem("deskC", "refused a text longer than max_text (10 bytes)");

    const DeskStatus status = keeper.current();
    EXPECT_EQ(status.state, statusRunning);
    ASSERT_EQ(status.farDesks.size(), 2u);
    const FarDeskStatus& b = status.farDesks[0];
    EXPECT_EQ(b.desk, "deskB");
    EXPECT_TRUE(b.online);
    EXPECT_EQ(b.heldTexts, 2u);
    EXPECT_EQ(b.heldBytes, 6u + 7u);
    EXPECT_EQ(b.sent, 3u);
    EXPECT_EQ(b.delivered, 2u) << "old2 and new-1, acknowledged since the start";
    EXPECT_EQ(b.problem, "");
    const FarDeskStatus& c = status.farDesks[1];
    EXPECT_FALSE(c.online);
    EXPECT_EQ(c.problem, "refused a text longer than max_text (10 bytes)");
    // The time comes from the real clock, so only its length can be checked: 24 characters.
    EXPECT_EQ(c.problemAt.size(), std::string("2027-01-04T07:05:09.042Z").size());
}

TEST_F(StatusKeeperTest, ItIsSaidOnChangeAtMostOncePerPeriodAndAgainWhenAsked) {
    StatusKeeper keeper(identity(), *journal_);
    const auto start = StatusKeeper::Clock::now();
    // The first call yields a payload without any change before it, so a new run is announced at
    // once. The time is an argument, which lets the test jump ahead by whole periods.
    const auto first = keeper.due(start);
    ASSERT_TRUE(first);
    EXPECT_FALSE(parseStatus(*first)->said.empty());
    EXPECT_FALSE(keeper.due(start + StatusKeeper::period * 10)) << "nothing changed";

    keeper.linked("mqtt://127.0.0.1:1883");
    const auto changedAt = start + StatusKeeper::period * 10;
    ASSERT_TRUE(keeper.due(changedAt));
    // This change comes right after a status was handed out, so it is held back for the rest of
    // the period and not lost: the payload a full period later includes it. deskB was never listed
    // by `farDesks()`; being sent to is enough to give it a row.
    keeper.sent("deskB");
    EXPECT_FALSE(keeper.due(changedAt + StatusKeeper::period / 2)) << "too soon after the last";
    const auto later = keeper.due(changedAt + StatusKeeper::period);
    ASSERT_TRUE(later);
    EXPECT_EQ(parseStatus(*later)->farDesks.at(0).sent, 1u);

    // Being asked again overrides both conditions: nothing has changed and only a millisecond has
    // passed since the last payload.
    keeper.sayAgain();
    EXPECT_TRUE(keeper.due(changedAt + StatusKeeper::period + std::chrono::milliseconds(1)));

    // Takes no time and ignores the period, since there is no later call to wait for. The broker
    // linked above is cleared, because a stopped bridge has no link.
    const auto stopped = parseStatus(keeper.stopping());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, statusStopped);
    EXPECT_FALSE(stopped->stopped.empty());
    EXPECT_EQ(stopped->broker, "");
}

namespace {

DeskReport report(const std::string& desk, std::optional<DeskStatus> status, std::optional<std::string> presence) {
    DeskReport made{desk, {}, std::move(status), {}};
    // The table works from the parsed status, the JSON output from the text as published, so a
    // report needs both and they must agree.
    if (made.status) made.statusText = statusPayload(*made.status);
    if (presence) made.presence = parsePresence(*presence);
    return made;
}

// Still says running, as the last status of a killed bridge would; a test that wants a stopped one
// changes it itself.
DeskStatus statusOf(const std::string& desk, const std::string& run, std::vector<FarDeskStatus> far) {
    DeskStatus status;
    status.desk = desk;
    status.kvos = "1.0.0";
    status.run = run;
    status.state = std::string(statusRunning);
    status.started = "2027-01-04T07:00:00.000Z";
    status.said = "2027-01-04T07:10:00.000Z";
    status.broker = "mqtt://127.0.0.1:1883";
    status.farDesks = std::move(far);
    return status;
}

}  // namespace

// One desk of each kind: running with texts waiting for an offline one,
// killed (its will said offline, its status still says it runs), stopped
// cleanly, online in a run whose status has not come yet, and heard of only
// by its presence.
TEST(StatusTable, EachDeskShowsAsItIs) {
    DeskStatus stopped = statusOf("deskC", "r3", {});
    stopped.state = std::string(statusStopped);
    stopped.stopped = "2027-01-04T07:20:00.000Z";
    const std::vector<DeskReport> reports = {
        report("deskB", statusOf("deskB", "r2", {{"deskA", true, 0, 0, 4, 4, "", ""}}), "offline"),
        report("deskA",
               statusOf("deskA", "r1",
                        {{"deskB", false, 2, 10, 6, 4, "", ""},
                         {"deskC", true, 1, 1, 1, 0, "refused a text", "2027-01-04T07:05:00.000Z"}}),
               "online r1 batches"),
        report("deskC", stopped, "offline"),
        report("deskD", statusOf("deskD", "old", {}), "online new batches"),
        report("deskE", std::nullopt, "online"),
    };
    // An offline desk whose status never said stopped can only be dated as after its last word,
    // hence "after" and the time it was said. The link is shown only for the run that is online. A
    // second far desk gets a row of its own with the desk's columns left blank.
    EXPECT_EQ(statusTable(reports),
              "desk   state    since                           version  link                   far desk         waiting"
              "        sent  delivered  last problem\n"
              "deskA  online   2027-01-04T07:00:00.000Z        1.0.0    mqtt://127.0.0.1:1883  deskB (offline)  2 texts,"
              " 10 B  6     4          -\n"
              "                                                                                deskC            1 text, "
              "1 B    1     0          2027-01-04T07:05:00.000Z refused a text\n"
              "deskB  offline  after 2027-01-04T07:10:00.000Z  1.0.0    -                      deskA            0 texts,"
              " 0 B   4     4          -\n"
              "deskC  stopped  2027-01-04T07:20:00.000Z        1.0.0    -                      -                -        "
              "      -     -          -\n"
              "deskD  online   -                               1.0.0    -                      -                -        "
              "      -     -          -\n"
              "deskE  online   -                               -        -                      -                -        "
              "      -     -          -\n");
}

TEST(StatusTable, TheJsonHoldsEachStatusAsPublishedBesideItsPresence) {
    // Text that did not parse must not reach the output, where it would spoil the whole document;
    // its place is taken by null.
    DeskReport broken{"deskB", "{not json", std::nullopt, parsePresence("offline")};
    const std::string json = statusJson({report("deskA", statusOf("deskA", "r1", {}), "online r1 batches"), broken,
                                         report("deskC", statusOf("deskC", "r3", {}), std::nullopt)});
    const std::string a = statusPayload(statusOf("deskA", "r1", {}));
    const std::string c = statusPayload(statusOf("deskC", "r3", {}));
    // Running needs a presence that is online in the run the status names. deskC has a status that
    // says running but no presence, so its presence is null and it does not count as running.
    EXPECT_EQ(json, R"([{"desk":"deskA","presence":"online","running":true,"status":)" + a +
                        R"(},{"desk":"deskB","presence":"offline","running":false,"status":null},)"
                        R"({"desk":"deskC","presence":null,"running":false,"status":)" + c + "}]\n");
}
