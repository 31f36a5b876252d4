// Stress and fault tests: stress peer processes (kvos-stress-peer.exe) of
// both architectures on one Wine desktop, driven by this program, which
// reads their tallies. Every wait is for a line a peer writes; the bounds
// only stop a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

using namespace std::chrono_literals;
using kvos::processtest::ChildOptions;
using kvos::processtest::ChildProcess;
using kvos::processtest::Stream;
using kvos::processtest::fileExists;
using kvos::processtest::startWait;
using kvos::processtest::uniqueTitle;
using kvos::winutil::toUtf8;
using kvos::processtest::windowsPath;

namespace {

using Clock = std::chrono::steady_clock;

// A flood of tens of thousands of messages under a loaded Wine.
constexpr auto floodWait = 90s;
// A killed peer's connections are given up on the first heartbeat pass that
// finds its window gone, or after six quiet passes: about seven seconds.
constexpr auto lossWait = 20s;
constexpr auto replyWait = 10s;

constexpr long resRejected = 999;
constexpr long resNoDestination = 101;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::wstring ownPeerExe() { return windowsPath(KVOS_STRESS_PEER_EXE); }

// Every second peer of a test is of the other architecture when that is built.
std::wstring peerExe(int index) {
    static const std::wstring other = windowsPath(KVOS_OTHER_STRESS_PEER_EXE);
    static const bool otherBuilt = [&] {
        const bool built = fileExists(other);
        std::printf("peers of the other architecture %s\n", built ? "take part" : "are not built");
        return built;
    }();
    return index % 2 == 1 && otherBuilt ? other : ownPeerExe();
}

// A stress peer process: its commands on its input, its report lines read
// with deadlines.
class PeerProcess {
public:
    PeerProcess(std::wstring_view name, std::wstring exe, bool acceptAll)
        : title_(uniqueTitle(name)), child_(options(title_, std::move(exe), acceptAll)) {
        const auto ready = child_.awaitLine(
            Stream::output, [](const std::string& line) { return line.starts_with("ready "); }, startWait);
        if (!ready.found) {
            child_.kill();
            throw std::runtime_error(child_.name() + " did not get ready; it wrote:\n" + ready.transcript);
        }
    }
    ~PeerProcess() {
        if (child_.alive()) child_.writeLine("exit");
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& title() const { return titleUtf8_; }
    void command(const std::string& line) { child_.writeLine(line); }
    void kill() { child_.kill(); }
    bool alive() const { return child_.alive(); }
    // Ends the peer as its script would, after what it went through.
    ::testing::AssertionResult exitsCleanly() {
        command("exit");
        return child_.exitsWith(0, replyWait);
    }

    // The next line that starts with `prefix`, or the failure with what the
    // peer wrote.
    ::testing::AssertionResult awaitLine(const std::string& prefix, std::chrono::milliseconds within,
                                         std::string* line = nullptr) {
        const auto search = child_.awaitLine(
            Stream::output, [&](const std::string& written) { return written.starts_with(prefix); }, within);
        if (!search.found)
            return ::testing::AssertionFailure() << child_.name() << " wrote no `" << prefix << "...` within "
                                                 << within.count() << " ms" << (search.ended ? " (its output ended)" : "")
                                                 << ":\n"
                                                 << search.transcript;
        if (line) *line = search.line;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult reached(const std::string& counter, long value, std::chrono::milliseconds within) {
        command("await " + counter + " " + std::to_string(value));
        return awaitLine("reached " + counter + " " + std::to_string(value), within);
    }
    long count(const std::string& counter) {
        command("count " + counter);
        std::string line;
        const auto answered = awaitLine("count " + counter + " ", replyWait, &line);
        EXPECT_TRUE(answered);
        return answered ? std::stol(line.substr(line.rfind(' ') + 1)) : -1;
    }

private:
    static ChildOptions options(const std::wstring& title, std::wstring exe, bool acceptAll) {
        std::vector<std::wstring> arguments{title};
        if (acceptAll) arguments.push_back(L"--accept-all");
        return ChildOptions{std::move(exe), std::move(arguments), {}, toUtf8(title)};
    }

    std::wstring title_;
    std::string titleUtf8_ = toUtf8(title_);
    ChildProcess child_;
};

std::unique_ptr<PeerProcess> startPeer(std::wstring_view name, int index = 0, bool acceptAll = false) {
    return std::make_unique<PeerProcess>(name, peerExe(index), acceptAll);
}

// ---- report lines -----------------------------------------------------

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A list of numbers up to the next keyword; "+N" says how many more there were.
std::vector<long> numbersFrom(const std::vector<std::string>& words, std::size_t& at, bool& complete) {
    std::vector<long> numbers;
    complete = true;
    for (; at < words.size() && (std::isdigit(static_cast<unsigned char>(words[at][0])) || words[at][0] == '+'); ++at) {
        if (words[at][0] == '+')
            complete = false;
        else
            numbers.push_back(std::stol(words[at]));
    }
    return numbers;
}

// "sent TAG TRIED results CODE:COUNT... refused N... longest MS"
struct SendReport {
    long tried = 0;
    std::map<long, long> byCode;
    std::vector<long> refused;
    bool refusedComplete = true;
    long longestMs = 0;
};

SendReport parseSent(const std::string& line) {
    const auto words = wordsOf(line);
    SendReport report;
    report.tried = std::stol(words.at(2));
    std::size_t at = 4;
    for (; at < words.size() && words[at] != "refused"; ++at) {
        const auto colon = words[at].find(':');
        report.byCode[std::stol(words[at].substr(0, colon))] = std::stol(words[at].substr(colon + 1));
    }
    ++at;
    report.refused = numbersFrom(words, at, report.refusedComplete);
    report.longestMs = std::stol(words.at(at + 1));
    return report;
}

::testing::AssertionResult awaitSent(PeerProcess& peer, const std::string& tag, SendReport& report,
                                     std::chrono::milliseconds within = floodWait) {
    std::string line;
    if (auto found = peer.awaitLine("sent " + tag + " ", within, &line); !found) return found;
    report = parseSent(line);
    return ::testing::AssertionSuccess();
}

// "tally TAG count C last L faults F missing N..."
struct TallyReport {
    long count = 0;
    long last = 0;
    long faults = 0;
    std::vector<long> missing;
    bool missingComplete = true;
};

TallyReport tallyOf(PeerProcess& peer, const std::string& tag) {
    peer.command("tally " + tag);
    std::string line;
    EXPECT_TRUE(peer.awaitLine("tally " + tag + " ", replyWait, &line));
    TallyReport report;
    if (line.empty()) return report;
    const auto words = wordsOf(line);
    report.count = std::stol(words.at(3));
    report.last = std::stol(words.at(5));
    report.faults = std::stol(words.at(7));
    std::size_t at = 9;
    report.missing = numbersFrom(words, at, report.missingComplete);
    return report;
}

// Every message of a flood arrived, once and in the order sent.
void expectComplete(PeerProcess& receiver, const std::string& tag, long sent) {
    SCOPED_TRACE(tag);
    const TallyReport tally = tallyOf(receiver, tag);
    EXPECT_EQ(tally.count, sent);
    EXPECT_EQ(tally.last, sent);
    EXPECT_EQ(tally.faults, 0) << "arrivals out of order or twice";
    EXPECT_TRUE(tally.missing.empty());
}

struct Memory {
    unsigned long long workingSet = 0;
    unsigned long long peak = 0;
};

Memory memoryOf(PeerProcess& peer) {
    peer.command("memory");
    std::string line;
    EXPECT_TRUE(peer.awaitLine("memory ", replyWait, &line));
    Memory memory;
    if (line.empty()) return memory;
    const auto words = wordsOf(line);
    memory.workingSet = std::stoull(words.at(2));
    memory.peak = std::stoull(words.at(4));
    return memory;
}

std::string sendTo(const PeerProcess& receiver, long count, const std::string& tag) {
    return "send " + receiver.title() + " " + std::to_string(count) + " " + tag;
}

// ---- the tests --------------------------------------------------------

TEST(StressUnitData, EightSendersAtOnceAllArriveInEachSendersOrder) {
    constexpr int senderCount = 8;
    constexpr long perSender = 2000;
    const auto receiver = startPeer(L"Sink");
    std::vector<std::unique_ptr<PeerProcess>> senders;
    for (int i = 0; i < senderCount; ++i) senders.push_back(startPeer(L"Source", i));

    const auto start = Clock::now();
    for (int i = 0; i < senderCount; ++i) senders[i]->command(sendTo(*receiver, perSender, "s" + std::to_string(i)));
    for (int i = 0; i < senderCount; ++i) {
        SendReport report;
        ASSERT_TRUE(awaitSent(*senders[i], "s" + std::to_string(i), report));
        EXPECT_EQ(report.byCode, (std::map<long, long>{{0, perSender}})) << "sender " << i;
    }
    ASSERT_TRUE(receiver->reached("unit", senderCount * perSender, floodWait));
    std::printf("%ld messages from %d senders in %lld ms\n", senderCount * perSender, senderCount, msSince(start));
    for (int i = 0; i < senderCount; ++i) expectComplete(*receiver, "s" + std::to_string(i), perSender);
    EXPECT_TRUE(receiver->exitsCleanly());
}

TEST(StressConnections, AHundredOutliveHeartbeatsAndAllEndWithReason3WhenThePeerIsKilled) {
    constexpr long perSide = 50;
    const auto survivor = startPeer(L"Survivor", 0, true);
    const auto doomed = startPeer(L"Doomed", 1, true);
    // Half opened from each side: the survivor holds 100, as opener and as
    // responder (incoming ids run from 99 down to 50 on each side).
    survivor->command("open 1001 " + std::to_string(perSide) + " " + doomed->title());
    doomed->command("open 2001 " + std::to_string(perSide) + " " + survivor->title());
    for (PeerProcess* side : {survivor.get(), doomed.get()}) {
        std::string line;
        ASSERT_TRUE(side->awaitLine("opened ", replyWait, &line));
        EXPECT_EQ(parseSent(line).byCode, (std::map<long, long>{{0, perSide}}));
        ASSERT_TRUE(side->reached("connected", perSide, replyWait));
        ASSERT_TRUE(side->reached("accepted", perSide, replyWait));
    }

    // No data: only heartbeats keep them up.
    Sleep(30'000);
    for (PeerProcess* side : {survivor.get(), doomed.get()})
        for (const char* counter : {"closed1", "closed2", "closed3"}) EXPECT_EQ(side->count(counter), 0) << counter;

    const auto killed = Clock::now();
    doomed->kill();
    ASSERT_FALSE(doomed->alive());
    EXPECT_TRUE(survivor->reached("closed3", 2 * perSide, lossWait));
    std::printf("%ld connections reported lost %lld ms after the kill\n", 2 * perSide, msSince(killed));
    EXPECT_EQ(survivor->count("closed1"), 0);
    EXPECT_EQ(survivor->count("closed2"), 0);

    // The survivor still answers.
    const auto witness = startPeer(L"Witness");
    witness->command(sendTo(*survivor, 1, "alive"));
    SendReport report;
    ASSERT_TRUE(awaitSent(*witness, "alive", report, replyWait));
    EXPECT_EQ(report.byCode, (std::map<long, long>{{0, 1}}));
    EXPECT_TRUE(survivor->reached("unit", 1, replyWait));
    // Each connection reported once.
    EXPECT_EQ(survivor->count("closed3"), 2 * perSide);
    EXPECT_EQ(survivor->count("closedIds"), 2 * perSide);
    EXPECT_TRUE(survivor->exitsCleanly());
}

// A host at work for 12 s that looks at its message loop ten times a second
// (and so gets ten ticks a second at most) keeps its connection with an idle
// peer: its heartbeat passes go by the clock.
TEST(StressBusyHost, ItKeepsItsConnectionWithAnIdlePeerWhileItLooksAtItsLoopTenTimesASecond) {
    const auto busy = startPeer(L"Worker", 0, true);
    const auto idle = startPeer(L"Idler", 1, true);
    busy->command("open 1 1 " + idle->title());
    ASSERT_TRUE(busy->reached("connected", 1, replyWait));
    ASSERT_TRUE(idle->reached("accepted", 1, replyWait));

    busy->command("busy 12");
    std::string line;
    ASSERT_TRUE(busy->awaitLine("idle after ", std::chrono::seconds(60), &line));
    std::printf("busy host: %s\n", line.c_str());
    // Two more passes of the idle side's, which would have given up by now.
    Sleep(2'000);
    for (PeerProcess* side : {busy.get(), idle.get()})
        for (const char* counter : {"closed1", "closed2", "closed3"}) EXPECT_EQ(side->count(counter), 0) << counter;
    EXPECT_TRUE(busy->exitsCleanly());
    EXPECT_TRUE(idle->exitsCleanly());
}

TEST(StressBusyReceiver, SendersAreRefusedWhileItIsSilentAndNothingItHadQueuedIsLost) {
    constexpr int senderCount = 3;
    constexpr long perSender = 300;
    const auto receiver = startPeer(L"Busy");
    std::vector<std::unique_ptr<PeerProcess>> senders;
    for (int i = 0; i < senderCount; ++i) senders.push_back(startPeer(L"Patient", i));

    // Inside the event of the 60th message: a second of answering sent
    // messages only, so that what arrives is queued and not handled, then six
    // seconds of silence, longer than a send's bounded wait.
    receiver->command("stall 60 1000 6000");
    ASSERT_TRUE(receiver->awaitLine("stall armed", replyWait));
    // Paced, so that every sender is sending when the silence begins.
    for (int i = 0; i < senderCount; ++i)
        senders[i]->command(sendTo(*receiver, perSender, "p" + std::to_string(i)) + " 20");
    ASSERT_TRUE(receiver->awaitLine("stalling", floodWait));
    ASSERT_TRUE(receiver->awaitLine("silent", replyWait));
    ASSERT_TRUE(receiver->awaitLine("stalled", replyWait));
    std::string drained;
    ASSERT_TRUE(receiver->awaitLine("drained ", replyWait, &drained));
    std::printf("the receiver handled %s messages that had queued up during the stall\n", drained.c_str() + 8);
    EXPECT_GT(std::stol(drained.substr(8)), 0) << "nothing queued up during the stall: the test shows nothing";

    for (int i = 0; i < senderCount; ++i) {
        const std::string tag = "p" + std::to_string(i);
        SCOPED_TRACE(tag);
        SendReport report;
        ASSERT_TRUE(awaitSent(*senders[i], tag, report));
        std::printf("%s: %ld refused, the longest send took %ld ms\n", tag.c_str(), report.byCode[resRejected],
                    report.longestMs);
        EXPECT_GE(report.byCode[resRejected], 1) << "no send was refused while the receiver was silent";
        EXPECT_EQ(report.byCode[0] + report.byCode[resRejected], perSender) << "only 0 and 999";
        ASSERT_TRUE(report.refusedComplete);
        ASSERT_FALSE(report.refused.empty());
        EXPECT_LT(report.refused.back(), perSender - 50) << "sends did not succeed again";

        // What was answered 0 arrived, in order; a refused one may have
        // arrived all the same, once the receiver read it. A last message
        // arrives after all of its sender's earlier ones.
        senders[i]->command(sendTo(*receiver, 1, "end" + tag));
        ASSERT_TRUE(receiver->reached("end" + tag, 1, replyWait));
        const TallyReport tally = tallyOf(*receiver, tag);
        EXPECT_EQ(tally.last, perSender);
        EXPECT_EQ(tally.faults, 0) << "arrivals out of order or twice";
        ASSERT_TRUE(tally.missingComplete);
        for (long lost : tally.missing)
            EXPECT_NE(std::find(report.refused.begin(), report.refused.end(), lost), report.refused.end())
                << "message " << lost << " was answered 0 and never arrived";
    }
    EXPECT_TRUE(receiver->exitsCleanly());
}

// What a call that fails with the core's overflow error (6) answers.
constexpr long overflowFailure = static_cast<long>(0x800A0006);

TEST(StressKilledPeer, AFloodIntoAKilledPeerEndsInRefusalsAndReason3) {
    const auto sender = startPeer(L"Flood");
    const auto target = startPeer(L"Target", 1, true);
    sender->command("open 1 1 " + target->title());
    ASSERT_TRUE(sender->awaitLine("opened 1 ", replyWait));
    ASSERT_TRUE(sender->reached("connected", 1, replyWait));

    sender->command("data 1 1000000 f");
    ASSERT_TRUE(target->reached("data", 2000, floodWait));
    const auto killed = Clock::now();
    target->kill();
    ASSERT_FALSE(target->alive());

    SendReport report;
    ASSERT_TRUE(awaitSent(*sender, "f", report));
    std::printf("flood ended %lld ms after the kill:", msSince(killed));
    for (const auto& [code, count] : report.byCode) std::printf(" %ld x %ld", count, code);
    std::printf("\n");
    EXPECT_GE(report.byCode[0], 2000);
    long refused = 0;
    for (const auto& [code, count] : report.byCode)
        if (code != 0) {
            // A pass that comes late under load lets more sends into one
            // period than the per-period send counter holds; sendData then
            // fails with an overflow, as every counter does at its limit.
            EXPECT_TRUE(code == resNoDestination || code == resRejected || code == overflowFailure)
                << count << " sends answered " << code;
            refused += count;
        }
    EXPECT_GE(refused, 100) << "the flood stops 100 sends after the connection closed";
    EXPECT_EQ(sender->count("closed3"), 1);
    EXPECT_EQ(sender->count("closed1") + sender->count("closed2"), 0);

    const auto witness = startPeer(L"After");
    witness->command(sendTo(*sender, 1, "alive"));
    EXPECT_TRUE(sender->reached("unit", 1, replyWait));
    EXPECT_TRUE(sender->exitsCleanly());
}

TEST(StressMemory, TheReceiversWorkingSetStaysBoundedOverAHundredThousandMessages) {
    constexpr int senderCount = 4;
    constexpr long warmUp = 250;
    constexpr long perSender = 25'000;
    constexpr unsigned long long bound = 64ull << 20;
    const auto receiver = startPeer(L"Hoard");
    std::vector<std::unique_ptr<PeerProcess>> senders;
    for (int i = 0; i < senderCount; ++i) senders.push_back(startPeer(L"Feed", i));

    for (int i = 0; i < senderCount; ++i) senders[i]->command(sendTo(*receiver, warmUp, "w" + std::to_string(i)));
    ASSERT_TRUE(receiver->reached("unit", senderCount * warmUp, floodWait));
    const Memory before = memoryOf(*receiver);

    const auto start = Clock::now();
    for (int i = 0; i < senderCount; ++i) senders[i]->command(sendTo(*receiver, perSender, "m" + std::to_string(i)));
    for (int i = 0; i < senderCount; ++i) {
        SendReport report;
        ASSERT_TRUE(awaitSent(*senders[i], "m" + std::to_string(i), report));
        EXPECT_EQ(report.byCode, (std::map<long, long>{{0, perSender}}));
    }
    ASSERT_TRUE(receiver->reached("unit", senderCount * (warmUp + perSender), floodWait));
    const Memory after = memoryOf(*receiver);
    std::printf("%ld messages in %lld ms; receiver working set %llu -> %llu bytes (peak %llu)\n",
                senderCount * perSender, msSince(start), before.workingSet, after.workingSet, after.peak);

    ASSERT_GT(before.workingSet, 0u);
    EXPECT_LT(after.workingSet, before.workingSet + bound);
    for (int i = 0; i < senderCount; ++i) expectComplete(*receiver, "m" + std::to_string(i), perSender);
    EXPECT_TRUE(receiver->exitsCleanly());
}

}  // namespace
