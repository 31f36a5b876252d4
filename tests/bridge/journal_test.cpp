// The journal on disk: entries kept in order across a reopen until they are
// acknowledged, a record cut short by a kill dropped, a broken middle
// refused, the bound, and acknowledged entries reclaimed.

#include "bridge/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace kvos::bridge;

namespace {

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::path(::testing::TempDir()) / ("kvos_journal_" + std::string(test->name()));
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<Journal> open(std::uint64_t limit = 1 << 20) { return std::make_unique<Journal>(folder_, limit); }
    std::filesystem::path file() const { return folder_ / "journal"; }

    static void appendNext(Journal& journal, const std::string& desk, const std::string& payload) {
        ASSERT_TRUE(journal.append(desk, journal.nextSequence(desk), payload));
    }

    static std::vector<std::string> payloads(const Journal& journal, const std::string& desk) {
        std::vector<std::string> held;
        std::uint64_t expected = journal.acknowledged(desk) + 1;
        for (const auto& entry : journal.unacknowledged(desk)) {
            EXPECT_EQ(entry.sequence, expected++);
            held.push_back(entry.payload);
        }
        return held;
    }

    std::filesystem::path folder_;
};

using Payloads = std::vector<std::string>;

}  // namespace

TEST_F(JournalTest, ReopenedItHoldsTheUnacknowledgedInOrderAndTheNextNumbers) {
    std::uint64_t epoch = 0;
    {
        auto journal = open();
        epoch = journal->epoch();
        EXPECT_NE(epoch, 0u);
        for (const char* text : {"b1", "b2", "b3", "b4"}) appendNext(*journal, "deskB", text);
        appendNext(*journal, "deskC", std::string("c1\0with a zero", 14));
        journal->acknowledge("deskB", 2);
        journal->markDelivered("deskB", {77, 5, {7, 9}});
    }
    auto journal = open();
    EXPECT_EQ(journal->epoch(), epoch);
    EXPECT_EQ(payloads(*journal, "deskB"), (Payloads{"b3", "b4"}));
    EXPECT_EQ(payloads(*journal, "deskC"), (Payloads{std::string("c1\0with a zero", 14)}));
    EXPECT_EQ(journal->nextSequence("deskB"), 5u);
    EXPECT_EQ(journal->nextSequence("deskC"), 2u);
    EXPECT_EQ(journal->nextSequence("deskD"), 1u);
    EXPECT_EQ(journal->acknowledged("deskB"), 2u);
    EXPECT_EQ(journal->delivered("deskB"), (DeliveredMark{77, 5, {7, 9}}));
    EXPECT_EQ(journal->delivered("deskC"), DeliveredMark{});
    EXPECT_EQ(journal->outboundDesks(), (std::vector<std::string>{"deskB", "deskC"}));
}

TEST_F(JournalTest, AcknowledgingPastTheLastEntryStopsAtIt) {
    auto journal = open();
    appendNext(*journal, "deskB", "b1");
    journal->acknowledge("deskB", 1000);
    EXPECT_EQ(journal->acknowledged("deskB"), 1u);
    EXPECT_EQ(journal->nextSequence("deskB"), 2u);
    journal->acknowledge("deskB", 0);
    journal->acknowledge("nobody", 5);
    EXPECT_EQ(journal->acknowledged("deskB"), 1u);
    EXPECT_EQ(journal->acknowledged("nobody"), 0u);
    EXPECT_THROW(journal->append("deskB", 5, "out of order"), std::logic_error);
}

TEST_F(JournalTest, ANewJournalHasANewEpoch) {
    const std::uint64_t first = open()->epoch();
    std::filesystem::remove_all(folder_);
    EXPECT_NE(open()->epoch(), first);
}

TEST_F(JournalTest, ARecordCutShortByAKillIsDroppedOnReopen) {
    // Cut the last record at every length short of whole: inside its frame
    // and inside its body.
    const std::string last(40, 'z');
    std::uint64_t whole = 0;
    {
        auto journal = open();
        appendNext(*journal, "deskB", "b1");
        whole = journal->sizeOnDisk();
        appendNext(*journal, "deskB", last);
    }
    const std::uint64_t withLast = std::filesystem::file_size(file());
    const std::string bytes = [&] {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    for (std::uint64_t cut = whole + 1; cut < withLast; cut += 7) {
        SCOPED_TRACE(cut);
        std::ofstream(file(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut));
        {
            auto journal = open();
            EXPECT_EQ(payloads(*journal, "deskB"), (Payloads{"b1"}));
            EXPECT_EQ(journal->nextSequence("deskB"), 2u);
            EXPECT_EQ(journal->sizeOnDisk(), whole);
            appendNext(*journal, "deskB", "b2 again");
        }
        EXPECT_EQ(payloads(*open(), "deskB"), (Payloads{"b1", "b2 again"}));
    }
}

TEST_F(JournalTest, ABrokenRecordInTheMiddleIsAnError) {
    {
        auto journal = open();
        appendNext(*journal, "deskB", "first entry");
        appendNext(*journal, "deskB", "second entry");
    }
    {
        std::fstream io(file(), std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(16 + 8 + 12);  // inside the first entry's body
        io.put('X');
    }
    EXPECT_THROW(open(), JournalError);
}

TEST_F(JournalTest, SomethingElseIsNotAJournal) {
    std::filesystem::create_directories(folder_);
    std::ofstream(file(), std::ios::binary) << "not a journal at all";
    EXPECT_THROW(open(), JournalError);
}

TEST_F(JournalTest, ARewriteAKillInterruptedIsIgnored) {
    {
        auto journal = open();
        appendNext(*journal, "deskB", "b1");
    }
    std::ofstream(folder_ / "journal.new", std::ios::binary) << "half a rewrite";
    EXPECT_EQ(payloads(*open(), "deskB"), (Payloads{"b1"}));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "journal.new"));
}

TEST_F(JournalTest, AppendBeyondTheBoundIsRefusedUntilEntriesAreAcknowledged) {
    const std::uint64_t limit = 64 * 1024;
    auto journal = open(limit);
    const std::string text(1000, 't');
    std::uint64_t accepted = 0;
    while (journal->append("deskB", journal->nextSequence("deskB"), text)) ++accepted;
    EXPECT_GT(accepted, 50u);
    EXPECT_LE(journal->sizeOnDisk(), limit);
    EXPECT_EQ(journal->sizeOnDisk(), std::filesystem::file_size(file()));
    EXPECT_EQ(journal->nextSequence("deskB"), accepted + 1);  // the refusal took no number

    journal->acknowledge("deskB", accepted / 2);
    EXPECT_TRUE(journal->append("deskB", journal->nextSequence("deskB"), text));
    EXPECT_LE(journal->sizeOnDisk(), limit);

    auto reopened = (journal.reset(), open(limit));
    EXPECT_EQ(reopened->unacknowledged("deskB").size(), accepted - accepted / 2 + 1);
    EXPECT_EQ(reopened->unacknowledged("deskB").front().sequence, accepted / 2 + 1);
    EXPECT_EQ(reopened->nextSequence("deskB"), accepted + 2);
}

TEST_F(JournalTest, AcknowledgedEntriesAreReclaimed) {
    auto journal = open(1 << 20);
    const std::string text(500, 'r');
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 20; ++i) appendNext(*journal, "deskB", text);
        journal->acknowledge("deskB", journal->nextSequence("deskB") - 2);
        const auto mark = static_cast<std::uint64_t>(round + 1);
        journal->markDelivered("deskC", {9, mark, {mark + 2}});
    }
    // A million bytes went through; what is kept is one entry and the marks.
    EXPECT_LT(std::filesystem::file_size(file()), 200u * 1024);
    journal.reset();
    auto reopened = open(1 << 20);
    EXPECT_EQ(payloads(*reopened, "deskB"), (Payloads{text}));
    EXPECT_EQ(reopened->nextSequence("deskB"), 2001u);
    EXPECT_EQ(reopened->acknowledged("deskB"), 1999u);
    EXPECT_EQ(reopened->delivered("deskC"), (DeliveredMark{9, 100, {102}}));  // through the rewrites
}

TEST_F(JournalTest, AFullyAcknowledgedStreamKeepsItsNumbersThroughARewrite) {
    {
        auto journal = open(64 * 1024);
        for (int i = 0; i < 200; ++i) {
            appendNext(*journal, "deskB", std::string(300, 'a'));
            journal->acknowledge("deskB", journal->nextSequence("deskB") - 1);
        }
        EXPECT_LT(journal->sizeOnDisk(), 16u * 1024);
    }
    auto journal = open(64 * 1024);
    EXPECT_TRUE(journal->unacknowledged("deskB").empty());
    EXPECT_EQ(journal->nextSequence("deskB"), 201u);
}
