// The journal on disk: entries kept in order across a reopen until they are
// acknowledged, a record cut short by a kill dropped, a broken middle
// refused, the bound, acknowledged entries reclaimed, and a disk that fills
// up.

#include "bridge/journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/envelope.h"
#include "bridge/titles.h"

#ifdef __linux__
#include <sys/mount.h>
#endif

using namespace kvos::bridge;

namespace {

// Puts entries and marks into a journal in the test's own folder, ends that object as a stopped
// process would, then opens the folder again and compares what the new object reports with what
// went in. Inner braces often end one journal before its file is measured, cut or reopened. Where
// a test needs damage, it edits the file directly between two openings. Several expectations rest
// on the record sizes: 16 bytes of file header, then for each record 8 bytes of frame and a body.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name keeps the folder apart from those of tests running at the same time. It
        // is emptied before use as well as after, because a run that died before TearDown would
        // leave a journal whose entries and numbers the next run would carry on from.
        folder_ = std::filesystem::path(::testing::TempDir()) / ("kvos_journal_" + std::string(test->name()));
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Calling this again on the same folder is the reopen the tests are about. The default bound
    // is 1,048,576 bytes, far above what the small tests write, so a refusal there is never the
    // bound's doing.
    std::unique_ptr<Journal> open(std::uint64_t limit = 1 << 20) { return std::make_unique<Journal>(folder_, limit); }
    std::filesystem::path file() const { return folder_ / "journal"; }

    // The sequence is asked for just before the append because the journal takes only the next
    // number of that desk's stream and throws on another. A failed ASSERT_TRUE leaves this helper
    // alone: the calling test runs on, though it is marked as failed.
    static void appendNext(Journal& journal, const std::string& desk, const std::string& payload) {
        ASSERT_TRUE(journal.append(desk, journal.nextSequence(desk), payload));
    }

    // Checks the numbering while it collects the texts: entries must run without a gap from the
    // one after the acknowledged number. With 2 acknowledged and two entries held, they have to be
    // 3 and 4.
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
        // The length is given because a plain C string would end at the zero: 2 letters, the zero
        // and 11 more characters make 14. The payload must come back whole, so it cannot be stored
        // as zero-terminated text.
        appendNext(*journal, "deskC", std::string("c1\0with a zero", 14));
        journal->acknowledge("deskB", 2);
        // Epoch 77 is done up to 5, with 7 and 9 done ahead of it; 6 and 8 are the gaps. The
        // reopened journal has to return the numbers past the gaps too.
        journal->markDelivered("deskB", {77, 5, {7, 9}});
    }
    auto journal = open();
    EXPECT_EQ(journal->epoch(), epoch);
    EXPECT_EQ(payloads(*journal, "deskB"), (Payloads{"b3", "b4"}));
    EXPECT_EQ(payloads(*journal, "deskC"), (Payloads{std::string("c1\0with a zero", 14)}));
    EXPECT_EQ(journal->nextSequence("deskB"), 5u);
    EXPECT_EQ(journal->nextSequence("deskC"), 2u);
    // A desk without a stream starts at 1, and asking does not create one: deskD is absent from
    // the list of outbound desks checked below.
    EXPECT_EQ(journal->nextSequence("deskD"), 1u);
    EXPECT_EQ(journal->acknowledged("deskB"), 2u);
    EXPECT_EQ(journal->delivered("deskB"), (DeliveredMark{77, 5, {7, 9}}));
    EXPECT_EQ(journal->delivered("deskC"), DeliveredMark{});
    EXPECT_EQ(journal->outboundDesks(), (std::vector<std::string>{"deskB", "deskC"}));
}

TEST_F(JournalTest, EachFarEpochKeepsItsMarkAcrossAReopenAndARewriteUpToTheLastFew) {
    // One epoch more than a desk keeps, so exactly one has to go.
    const std::uint64_t epochs = Journal::marksPerDesk + 1;
    {
        auto journal = open();
        for (std::uint64_t epoch = 1; epoch <= epochs; ++epoch) journal->markDelivered("deskA", {epoch, 10 * epoch});
        journal->markDelivered("deskA", {2, 21});  // epoch 2 moved last: epoch 1 is the oldest
        journal->markDelivered("deskC", {7, 1});
    }
    for (const bool rewritten : {false, true}) {
        // The first pass reads the file as it was appended, the second reads it after a rewrite.
        // The small bound of 16,384 bytes makes dead records pile up to a rewrite quickly.
        auto journal = open(16384);
        if (rewritten) {
            // Enough dead records for a rewrite, then the file as rewritten.
            for (int n = 0; n < 400; ++n) journal->markDelivered("deskD", {1, static_cast<std::uint64_t>(n + 1)});
            // A mark record takes 8 + 2 + 5 + 16 = 31 bytes, so 400 of them would be 12,400 bytes.
            // A size under 4096 therefore proves that a rewrite took place and the checks below
            // look at its result.
            EXPECT_LT(journal->sizeOnDisk(), 4096u);
            journal = open(16384);
        }
        SCOPED_TRACE(rewritten ? "after a rewrite" : "reopened");
        // Without an epoch the call gives the mark that moved last, here epoch 2, not the one with
        // the highest epoch. With an epoch it gives that one, or nothing if it has been dropped.
        EXPECT_EQ(journal->delivered("deskA"), (DeliveredMark{2, 21}));
        EXPECT_FALSE(journal->delivered("deskA", 1));
        for (std::uint64_t epoch = 3; epoch <= epochs; ++epoch)
            EXPECT_EQ(journal->delivered("deskA", epoch), (DeliveredMark{epoch, 10 * epoch}));
        EXPECT_EQ(journal->delivered("deskC", 7), (DeliveredMark{7, 1}));
        EXPECT_FALSE(journal->delivered("deskC", 2));
    }
}

// Texts are marked where they are delivered, on threads of their own, while
// the stream marks what it learns of later: neither undoes the other.
TEST_F(JournalTest, AMarkOnlyGrowsWhoeverMarksItAndFromWhicheverThread) {
    // The lanes interleave so that together they mark each number once: lane 0 takes 11, 15, 19
    // and so on, lane 3 ends at 11 + 3 + 4 * 499 = 2010. Only when none is lost do the numbers
    // join into one run from 10 to 2010.
    constexpr std::uint64_t lanes = 4, perLane = 500;
    {
        auto journal = open();
        journal->markDelivered("deskB", {5, 10});
        std::vector<std::thread> threads;
        for (std::uint64_t lane = 0; lane < lanes; ++lane)
            threads.emplace_back([&, lane] {
                for (std::uint64_t n = 0; n < perLane; ++n) journal->markDone("deskB", 5, 11 + lane + lanes * n);
            });
        // Competes with the lanes using older knowledge: at most 109 as the run and 219 as a
        // number ahead of it. Both lie within what the lanes mark, so they cannot change the final
        // result unless a merge replaces the mark instead of adding to it.
        for (std::uint64_t n = 0; n < 200; ++n) journal->markDelivered("deskB", {5, 10 + n / 2, {20 + n}});
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(journal->markDone("deskB", 6, 1));  // an epoch not kept: nothing to add to
        EXPECT_FALSE(journal->delivered("deskB", 6));
        journal->markDelivered("deskB", {5, 3});  // less than is done changes nothing
    }
    // Read from the file by a new journal, so the marks of the threads must have been written in
    // an order that ends with the full one.
    EXPECT_EQ(open()->delivered("deskB"), (DeliveredMark{5, 10 + lanes * perLane}));
}

TEST_F(JournalTest, AcknowledgingPastTheLastEntryStopsAtIt) {
    auto journal = open();
    appendNext(*journal, "deskB", "b1");
    // If 1000 were taken as it stands, entries 2 to 1000 would count as acknowledged before they
    // exist and would be skipped once appended.
    journal->acknowledge("deskB", 1000);
    EXPECT_EQ(journal->acknowledged("deskB"), 1u);
    EXPECT_EQ(journal->nextSequence("deskB"), 2u);
    // Neither call may change anything: a lower number does not take an acknowledgement back, and
    // a desk without entries has nothing to acknowledge.
    journal->acknowledge("deskB", 0);
    journal->acknowledge("nobody", 5);
    EXPECT_EQ(journal->acknowledged("deskB"), 1u);
    EXPECT_EQ(journal->acknowledged("nobody"), 0u);
    // The next number is 2. A wrong one is the caller's mistake and comes as std::logic_error,
    // where trouble with the file comes as JournalError.
    EXPECT_THROW(journal->append("deskB", 5, "out of order"), std::logic_error);
}

TEST_F(JournalTest, ANewJournalHasANewEpoch) {
    const std::uint64_t first = open()->epoch();
    std::filesystem::remove_all(folder_);
    // Numbering starts at 1 again in the new folder, so a changed epoch is what tells its entry 1
    // from the old journal's entry 1.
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
        // Size with the first entry alone: the length the file must return to each time the second
        // is cut.
        whole = journal->sizeOnDisk();
        appendNext(*journal, "deskB", last);
    }
    const std::uint64_t withLast = std::filesystem::file_size(file());
    // The bytes are kept in memory because each round below appends to the file; the next cut has
    // to be made from the original content.
    const std::string bytes = [&] {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // The second record is 8 + 2 + 5 + 8 + 40 = 63 bytes. Steps of 7 leave 1 byte of it, then 8
    // (the frame without a body), then 15 and on up to 57.
    for (std::uint64_t cut = whole + 1; cut < withLast; cut += 7) {
        SCOPED_TRACE(cut);
        // The stream is a temporary, closed at the end of this statement, so the shortened file is
        // on disk before the journal opens it.
        std::ofstream(file(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut));
        {
            auto journal = open();
            EXPECT_EQ(payloads(*journal, "deskB"), (Payloads{"b1"}));
            EXPECT_EQ(journal->nextSequence("deskB"), 2u);
            // The remnant is cut off the file, not just skipped. Left in place, it would sit in
            // front of the next append and turn into a broken record in the middle, which is
            // refused. The number 2 is free again for the same reason.
            EXPECT_EQ(journal->sizeOnDisk(), whole);
            appendNext(*journal, "deskB", "b2 again");
        }
        EXPECT_EQ(payloads(*open(), "deskB"), (Payloads{"b1", "b2 again"}));
    }
}

// Read beside the bridge that writes it: a last record still being written
// is left to its writer, and nothing the reader is asked to do reaches the
// file.
TEST_F(JournalTest, OpenedToBeReadItChangesNothingOfTheFile) {
    EXPECT_THROW(Journal(folder_, Journal::ReadOnly{}), JournalError) << "no journal yet";
    EXPECT_FALSE(std::filesystem::exists(folder_)) << "nothing is made";
    {
        auto journal = open();
        appendNext(*journal, "deskB", "b1");
        appendNext(*journal, "deskB", "b22");
        appendNext(*journal, "deskC", "c1");
        journal->acknowledge("deskC", 1);
        appendNext(*journal, "deskB", std::string(40, 'z'));
    }
    // The last record half written.
    const std::uint64_t cut = std::filesystem::file_size(file()) - 20;
    std::filesystem::resize_file(file(), cut);
    const auto bytesOf = [this] {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = bytesOf();

    Journal journal(folder_, Journal::ReadOnly{});
    EXPECT_EQ(payloads(journal, "deskB"), (Payloads{"b1", "b22"}));
    // Counts payload bytes only: 2 for b1 and 3 for b22. The half-written entry adds nothing, and
    // neither does the acknowledged one of deskC.
    EXPECT_EQ(journal.unacknowledgedBytes("deskB"), 5u);
    EXPECT_EQ(journal.unacknowledgedBytes("deskC"), 0u);
    // Appending throws because a caller relies on the text being stored. The two marks that follow
    // are accepted without an exception, yet must leave the file byte for byte as it was.
    EXPECT_THROW(journal.append("deskB", journal.nextSequence("deskB"), "b3"), JournalError);
    journal.acknowledge("deskB", 2);
    journal.markDelivered("deskA", {5, 3});
    EXPECT_EQ(bytesOf(), before);
}

TEST_F(JournalTest, ABrokenRecordInTheMiddleIsAnError) {
    {
        auto journal = open();
        appendNext(*journal, "deskB", "first entry");
        appendNext(*journal, "deskB", "second entry");
    }
    {
        std::fstream io(file(), std::ios::binary | std::ios::in | std::ios::out);
        // The first body starts at 24 and is 2 + 5 + 8 + 11 = 26 bytes long, so byte 36 is well
        // within it. A whole record follows, which rules out an append cut short; dropping from
        // here on would lose the second entry.
        io.seekp(16 + 8 + 12);  // inside the first entry's body
        io.put('X');
    }
    EXPECT_THROW(open(), JournalError);
}

TEST_F(JournalTest, SomethingElseIsNotAJournal) {
    std::filesystem::create_directories(folder_);
    // At 20 bytes this is longer than the 16-byte header, so it has to be refused for its content
    // and not for being too short.
    std::ofstream(file(), std::ios::binary) << "not a journal at all";
    EXPECT_THROW(open(), JournalError);
}

TEST_F(JournalTest, ARewriteAKillInterruptedIsIgnored) {
    {
        auto journal = open();
        appendNext(*journal, "deskB", "b1");
    }
    // A rewrite goes to this second name first, so until it is finished the old file remains the
    // journal. What is found under that name on opening is deleted, never read.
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
    // The file may run over its bound by a sixteenth: 65,536 + 4096 = 69,632 bytes.
    EXPECT_LE(journal->sizeOnDisk(), limit + limit / 16);
    EXPECT_EQ(journal->sizeOnDisk(), std::filesystem::file_size(file()));
    EXPECT_EQ(journal->nextSequence("deskB"), accepted + 1);  // the refusal took no number

    // Room comes back only if the acknowledged half leaves the file. With 64 accepted, 32 are
    // acknowledged and one is added: 33 remain, the first is number 33 and the next will be 66.
    journal->acknowledge("deskB", accepted / 2);
    EXPECT_TRUE(journal->append("deskB", journal->nextSequence("deskB"), text));
    EXPECT_LE(journal->sizeOnDisk(), limit + limit / 16);

    // The comma makes the old journal close before the new one opens the same file.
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
        // Leaves just the newest entry: after the first round the next number is 21, so 19 is
        // acknowledged and 20 stays. After 100 rounds that is 1999 and 2000.
        journal->acknowledge("deskB", journal->nextSequence("deskB") - 2);
        const auto mark = static_cast<std::uint64_t>(2 * (round + 1));
        // The number ahead of the run is taken in by the following round: {2, {4}} becomes {4,
        // {6}}. The last round leaves 200 with 202 ahead, since 201 never came.
        journal->markDelivered("deskC", {9, mark, {mark + 2}});
    }
    // A million bytes went through; what is kept is one entry and the marks.
    EXPECT_LT(std::filesystem::file_size(file()), 200u * 1024);
    journal.reset();
    auto reopened = open(1 << 20);
    EXPECT_EQ(payloads(*reopened, "deskB"), (Payloads{text}));
    EXPECT_EQ(reopened->nextSequence("deskB"), 2001u);
    EXPECT_EQ(reopened->acknowledged("deskB"), 1999u);
    EXPECT_EQ(reopened->delivered("deskC"), (DeliveredMark{9, 200, {202}}));  // through the rewrites
}

TEST_F(JournalTest, AFullyAcknowledgedStreamKeepsItsNumbersThroughARewrite) {
    {
        auto journal = open(64 * 1024);
        for (int i = 0; i < 200; ++i) {
            appendNext(*journal, "deskB", std::string(300, 'a'));
            // Nothing is left unacknowledged, so after a rewrite no entry carries the numbering
            // any more; the acknowledged number alone has to. If it were lost, the stream would
            // start at 1 again.
            journal->acknowledge("deskB", journal->nextSequence("deskB") - 1);
        }
        EXPECT_LT(journal->sizeOnDisk(), 16u * 1024);
    }
    auto journal = open(64 * 1024);
    EXPECT_TRUE(journal->unacknowledged("deskB").empty());
    EXPECT_EQ(journal->nextSequence("deskB"), 201u);
}

// The bound promises room for what is live and nothing else: dead records,
// however many, are rewritten away before a text that fits beside the live
// ones is refused. The first bound is the least the configuration takes for
// a max_text of 1 MiB, filled by one unit data envelope of the longest titles.
TEST_F(JournalTest, DeadRecordsNeverCrowdOutATextThatFitsBesideTheLiveOnes) {
    const std::string longestText = [] {
        Envelope envelope;
        envelope.kind = EnvelopeKind::unitData;
        envelope.sourceTitle = std::u16string(maxTitleBytes, u'S');
        envelope.destinationTitle = std::u16string(maxTitleBytes, u'D');
        envelope.text = std::u16string(1 << 20, u't');
        return encodeEnvelope(envelope);
    }();
    // In the first case the marks take 1000 * 31 = 31,000 bytes, more than the 9216 the bound has
    // over 1 MiB. In the second they take 62,000, just below a sixteenth of the bound, 65,536.
    // Counted as used, either would cost entries that fit.
    static const struct {
        const char* name;
        std::uint64_t limit;
        std::size_t payload;
        std::uint64_t marks;
    } cases[] = {
        {"the least bound, after a thousand delivered marks", (1 << 20) + 9216, 0, 1000},
        {"dead marks under a sixteenth of the bound", 1 << 20, 1000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder_);
        auto journal = open(c.limit);
        for (std::uint64_t n = 1; n <= c.marks; ++n) journal->markDelivered("deskB", {7, n});
        const std::string payload = c.payload ? std::string(c.payload, 'p') : longestText;
        // Live beside the entries: the header, the delivered mark and the
        // stream's acknowledged mark.
        const std::uint64_t live = 16 + (8 + 2 + 5 + 16) + (8 + 2 + 5 + 8);
        // For the second case an entry is 1023 bytes and the live rest is 70, so (1,048,576 - 70)
        // / 1023 gives 1024 entries.
        const std::uint64_t entry = 8 + 2 + 5 + 8 + payload.size();
        std::uint64_t accepted = 0;
        while (journal->append("deskB", journal->nextSequence("deskB"), payload)) ++accepted;
        EXPECT_EQ(accepted, (c.limit - live) / entry);
        EXPECT_LE(std::filesystem::file_size(file()), c.limit + c.limit / 16);
        journal.reset();
        auto reopened = open(c.limit);
        EXPECT_EQ(reopened->unacknowledged("deskB").size(), accepted);
        EXPECT_EQ(reopened->delivered("deskB"), (DeliveredMark{7, c.marks}));
    }
}

#ifdef __linux__
// The journal's folder on a small filesystem of its own, to fill up.
class FullDiskJournalTest : public JournalTest {
protected:
    // The folder must exist before it can be a mount point. Mounting needs privileges, so the test
    // is skipped without them; TearDown still runs after a skip, which is why `mounted_` is set
    // only once the mount has succeeded.
    void SetUp() override {
        JournalTest::SetUp();
        std::filesystem::create_directories(folder_);
        if (mount("kvos-journal-test", folder_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs on " << folder_ << " (" << std::strerror(errno)
                         << "): a full disk is not tried here";
        mounted_ = true;
    }
    void TearDown() override {
        // Unmounting comes first, since the folder cannot be removed while something is mounted on
        // it. MNT_DETACH lets it go even if a file there is still open.
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
        JournalTest::TearDown();
    }

    // Flushes after each block so that a full disk shows at once and not in the stream's buffer.
    // The loop has no body: the first write or flush that fails ends it.
    void fillTheDisk() {
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    void makeRoom() { std::filesystem::remove(folder_ / "filler"); }

    bool mounted_ = false;
};

// Marks keep holding while the disk refuses them (a bridge goes on
// delivering and taking acknowledgements), new texts are refused, what was
// journalled stays whole on the disk, and once there is room again the
// marks reach it.
TEST_F(FullDiskJournalTest, AFullDiskRefusesTextsButNotMarksAndCatchesUpOnceThereIsRoom) {
    // The bound of 1 MiB is above the 256 KiB of the disk, so it is the disk that refuses and not
    // the bound.
    auto journal = open();
    for (const char* text : {"b1", "b2", "b3"}) appendNext(*journal, "deskB", text);
    fillTheDisk();
    // What is left of the journal's last page takes a few marks yet.
    std::uint64_t delivered = 0;
    // Ends at the first mark the disk refuses, so `delivered` is then the number held in memory
    // only, and `delivered - 1` is the last one on disk. The limit of 1000 keeps a disk that never
    // fills from looping for ever.
    while (journal->markDelivered("deskC", {9, ++delivered}) && delivered < 1000) {
    }
    ASSERT_TRUE(journal->marksUnwritten()) << "the disk never filled";
    EXPECT_EQ(journal->delivered("deskC"), (DeliveredMark{9, delivered}));
    // False says the mark is not on disk, yet it counts: b1 is gone from the unacknowledged
    // entries in the next check.
    EXPECT_FALSE(journal->acknowledge("deskB", 1));
    EXPECT_EQ(payloads(*journal, "deskB"), (Payloads{"b2", "b3"}));
    // A failed write throws, unlike the bound, where append returns false. Number 4 is not used up
    // either way.
    EXPECT_THROW(journal->append("deskB", 4, "b4"), JournalError);
    EXPECT_EQ(journal->nextSequence("deskB"), 4u);
    EXPECT_THROW(journal->catchUp(), JournalError);

    EXPECT_EQ(std::filesystem::file_size(file()), journal->sizeOnDisk()) << "a refused write left part of a record";
    {
        // A second journal sees only what reached the disk: b1 is still there because its
        // acknowledgement did not.
        Journal onDisk(folder_, 1 << 20);
        EXPECT_EQ(payloads(onDisk, "deskB"), (Payloads{"b1", "b2", "b3"}));
        EXPECT_EQ(onDisk.delivered("deskC"), (DeliveredMark{9, delivered - 1}));
    }

    makeRoom();
    EXPECT_NO_THROW(journal->catchUp());
    EXPECT_FALSE(journal->marksUnwritten());
    appendNext(*journal, "deskB", "b4");
    journal.reset();
    auto reopened = open();
    // b1 is gone after the reopen, so `catchUp()` wrote the acknowledgement it had kept in memory,
    // and b4 follows under the number refused before.
    EXPECT_EQ(payloads(*reopened, "deskB"), (Payloads{"b2", "b3", "b4"}));
    EXPECT_EQ(reopened->acknowledged("deskB"), 1u);
    EXPECT_EQ(reopened->delivered("deskC"), (DeliveredMark{9, delivered}));
}
#endif
