// kvos.exe's commands against each other: send and connect to a listener,
// the exit statuses and messages of failures, and the usage errors.
#include <gtest/gtest.h>

#include <future>

#include "cli_process.h"
#include "window_thread.h"

namespace kvos::clitest {

namespace {

using processtest::uniqueTitle;
using processtest::toUtf8;

constexpr DWORD exitUsage = 1;
constexpr DWORD exitNoWindow = 2;
constexpr DWORD exitRefused = 3;
constexpr DWORD exitReceiverAnswer = 4;
constexpr DWORD exitConnection = 5;

// A `kvos listen` process, ready once it has said so.
class Listener {
public:
    explicit Listener(std::vector<std::wstring> options = {}, const std::wstring& directory = {})
        : name_(uniqueTitle(L"Listen")), process_("listen", arguments(name_, std::move(options)), directory) {
        const auto ready = process_.expectLine(Stream::error, "kvos: listening as \"" + toUtf8(name_) + "\"", startWait);
        if (!ready) throw std::runtime_error(ready.message());
    }

    const std::wstring& name() const { return name_; }
    CliProcess& process() { return process_; }

private:
    static std::vector<std::wstring> arguments(const std::wstring& name, std::vector<std::wstring> options) {
        std::vector<std::wstring> result{L"listen", name};
        result.insert(result.end(), options.begin(), options.end());
        return result;
    }

    std::wstring name_;
    CliProcess process_;
};

TEST(CliSend, UnitDataReachesAListenerThatEndsWithItsInput) {
    Listener listener;
    {
        CliProcess send("send", {L"send", listener.name(), L"--", L"--say \"hi\"", L"twice"});
        EXPECT_TRUE(send.exitsWith(0, startWait));
        EXPECT_TRUE(send.lines(Stream::error).empty());
    }
    // The words after the title make one text, escaped as the events show
    // texts; after "--" a word is text even when it looks like an option.
    EXPECT_TRUE(listener.process().expectLine(Stream::output, R"(UnitDataArrival "--say \"hi\" twice")"));
    listener.process().closeInput();
    EXPECT_TRUE(listener.process().exitsWith(0));
}

TEST(CliSend, NoWindowWithTheTitleIsReportedWithItsStatus) {
    const std::wstring missing = uniqueTitle(L"NoSuchWindow");
    CliProcess send("send", {L"send", missing, L"hi"});
    EXPECT_TRUE(send.exitsWith(exitNoWindow, startWait));
    EXPECT_EQ(send.lines(Stream::error),
              std::vector<std::string>{"kvos: no window is titled \"" + toUtf8(missing) + "\" (101)"});
    EXPECT_TRUE(send.lines(Stream::output).empty());
}

// A plain window in the driver that answers WM_COPYDATA with a value of its
// own (window_thread.h's copyDataAnswer), and then one that does not answer
// at all while the control waits.
TEST(CliSend, AReceiversOwnAnswerAndARefusalHaveStatusesOfTheirOwn) {
    {
        const std::wstring title = uniqueTitle(L"Answers");
        wintest::WindowThread receiver(title);
        CliProcess send("send", {L"send", title, L"hello"});
        EXPECT_TRUE(send.exitsWith(exitReceiverAnswer, startWait));
        const auto received = receiver.received();
        ASSERT_EQ(received.size(), 1u);
        const LRESULT answer = wintest::copyDataAnswer(received[0].dwData, static_cast<DWORD>(received[0].bytes.size()));
        ASSERT_NE(answer, 0);
        EXPECT_EQ(send.lines(Stream::error), std::vector<std::string>{"kvos: the receiver answered " + std::to_string(answer)});
    }
    {
        const std::wstring title = uniqueTitle(L"Hangs");
        wintest::WindowThread receiver(title);
        std::promise<void> released;
        auto hung = receiver.post([done = released.get_future().share()] { done.wait(); });
        CliProcess send("send", {L"send", title, L"hello"});
        const auto exited = send.exitsWith(exitRefused, startWait);
        released.set_value();
        hung.wait();
        EXPECT_TRUE(exited);
        EXPECT_EQ(send.lines(Stream::error),
                  std::vector<std::string>{"kvos: the receiving window refused the message (999)"});
    }
}

TEST(CliConnect, LinesArriveAsDataAndBothSidesSeeTheClose) {
    Listener listener;
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    auto& listen = listener.process();
    EXPECT_TRUE(listen.expectMatch(Stream::output, R"(ConnectionRequest \d+ "")"));
    connect.writeLine("first line");
    connect.writeLine("the \"second\"\tone");
    EXPECT_TRUE(listen.expectMatch(Stream::output, R"(DataArrival \d+ "first line")"));
    EXPECT_TRUE(listen.expectMatch(Stream::output, R"(DataArrival \d+ "the \\"second\\"\\x09one")"));
    connect.closeInput();
    // Closed here (reason 1) and by the other side there (reason 2).
    EXPECT_TRUE(connect.expectMatch(Stream::output, R"(connectionClosed 1 1 "")"));
    EXPECT_TRUE(connect.exitsWith(0));
    EXPECT_TRUE(listen.expectMatch(Stream::output, R"(connectionClosed \d+ 2 "")"));
    EXPECT_TRUE(connect.lines(Stream::error).empty());
}

TEST(CliConnect, AnEchoingListenerSendsEachLineBack) {
    Listener listener({L"--echo"});
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    for (const char* line : {"ping", "pong back"}) {
        connect.writeLine(line);
        EXPECT_TRUE(connect.expectLine(Stream::output, "DataArrival 1 \"" + std::string(line) + "\""));
    }
    connect.closeInput();
    EXPECT_TRUE(connect.expectMatch(Stream::output, R"(connectionClosed 1 1 "")"));
    EXPECT_TRUE(connect.exitsWith(0));
}

TEST(CliConnect, AListenerThatEndsClosesTheConnectionUnderIt) {
    Listener listener;
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    listener.process().closeInput();
    EXPECT_TRUE(listener.process().exitsWith(0));
    // Closed by the other side (reason 2) while this side still had input.
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(connectionClosed 1 2 "")"));
    EXPECT_TRUE(connect.exitsWith(exitConnection));
    EXPECT_EQ(connect.lines(Stream::error), std::vector<std::string>{"kvos: the connection was closed by the other side"});
}

TEST(CliTrace, OnlyTheTracingPeerWritesALogInItsDirectory) {
    const processtest::TempDirectory tracedDirectory;
    const processtest::TempDirectory quietDirectory;
    Listener listener({L"--trace"}, tracedDirectory.path());
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()}, quietDirectory.path());
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    connect.writeLine("traced");
    EXPECT_TRUE(listener.process().expectMatch(Stream::output, R"(DataArrival \d+ "traced")"));
    // What the log gets is the heartbeat passes over the open connection.
    const auto deadline = std::chrono::steady_clock::now() + lineWait;
    while (tracedDirectory.fileNames().empty() && std::chrono::steady_clock::now() < deadline) Sleep(100);
    connect.closeInput();
    EXPECT_TRUE(connect.exitsWith(0));
    listener.process().closeInput();
    EXPECT_TRUE(listener.process().exitsWith(0));
    // The log is named after the window's title and the time it began.
    const auto names = tracedDirectory.fileNames();
    ASSERT_EQ(names.size(), 1u) << "one log in the listener's directory";
    EXPECT_TRUE(names[0].starts_with(L"Msg" + listener.name())) << toUtf8(names[0]);
    EXPECT_TRUE(names[0].ends_with(L".log")) << toUtf8(names[0]);
    EXPECT_TRUE(quietDirectory.fileNames().empty()) << "connect without --trace writes no log";
}

TEST(CliConnect, NoWindowWithTheTitleIsReportedWithItsStatus) {
    const std::wstring missing = uniqueTitle(L"NoSuchWindow");
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), missing});
    EXPECT_TRUE(connect.exitsWith(exitNoWindow, startWait));
    EXPECT_EQ(connect.lines(Stream::error),
              std::vector<std::string>{"kvos: no window is titled \"" + toUtf8(missing) + "\" (101)"});
}

TEST(CliUsage, WrongCommandLinesShowTheUsageAndExitWithOne) {
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L"--help"},
        {L"frobnicate"},
        {L"send", L"OnlyATitle"},
        {L"listen"},
        {L"listen", L"A", L"B"},
        {L"listen", L"A", L"--bogus"},
        {L"connect", L"OnlyAName"},
        {L"send", L"Title", L"text", L"--trace"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& argument : arguments) shown += " " + toUtf8(argument);
        SCOPED_TRACE("kvos" + shown);
        CliProcess kvos("usage", arguments);
        EXPECT_TRUE(kvos.exitsWith(exitUsage, startWait));
        const auto error = kvos.lines(Stream::error);
        EXPECT_NE(std::find(error.begin(), error.end(), "usage:"), error.end());
        // The exit statuses are part of the usage.
        EXPECT_NE(std::find(error.begin(), error.end(), "  2  no window has the title (result 101)"), error.end());
    }
}

}  // namespace

}  // namespace kvos::clitest
