// kvos.exe's commands against each other: send and connect to a listener,
// the exit statuses and messages of failures, and the usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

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
constexpr DWORD exitInterrupted = 7;

::testing::AssertionResult matches(const std::string& line, const std::string& pattern) {
    if (std::regex_match(line, std::regex(pattern))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "`" << line << "` does not match `" << pattern << "`";
}

// A `kvos listen` process, ready once it has said so.
class Listener {
public:
    explicit Listener(std::vector<std::wstring> options = {}, const std::wstring& directory = {})
        : Listener(uniqueTitle(L"Listen"), std::move(options), directory) {}
    Listener(std::wstring name, std::vector<std::wstring> options, const std::wstring& directory = {})
        : name_(std::move(name)), process_("listen", arguments(name_, std::move(options)), directory) {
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
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(connectionClosed 1 1 (reasonLocalClose) "")"));
    EXPECT_TRUE(connect.exitsWith(0));
    EXPECT_TRUE(listen.expectMatch(Stream::output, R"(connectionClosed \d+ 2 \(reasonRemoteClose\) "")"));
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
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(connectionClosed 1 1 (reasonLocalClose) "")"));
    EXPECT_TRUE(connect.exitsWith(0));
}

// All the input at once, closed at once: every line the listener took
// before the close comes back before the close is confirmed.
TEST(CliConnect, AnEchoingListenerAnswersEveryLineBeforeTheClose) {
    Listener listener({L"--echo"});
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    constexpr int lineCount = 20;
    for (int n = 1; n <= lineCount; ++n) connect.writeLine(std::to_string(n));
    connect.closeInput();
    EXPECT_TRUE(connect.exitsWith(0));
    std::vector<std::string> echoed;
    for (const std::string& line : connect.lines(Stream::output))
        if (line.starts_with("DataArrival ")) echoed.push_back(line);
    std::vector<std::string> expected;
    for (int n = 1; n <= lineCount; ++n) expected.push_back("DataArrival 1 \"" + std::to_string(n) + "\"");
    EXPECT_EQ(echoed, expected);
    EXPECT_TRUE(connect.lines(Stream::error).empty());
    listener.process().closeInput();
    EXPECT_TRUE(listener.process().exitsWith(0));
    const auto listenerErrors = listener.process().lines(Stream::error);
    EXPECT_EQ(std::count_if(listenerErrors.begin(), listenerErrors.end(),
                            [](const std::string& line) { return line.starts_with("kvos: echo"); }),
              0)
        << "an echo failed";
}

// Lines keep coming after the listener's process was killed: the first send
// that finds its window gone ends the connection, in words.
TEST(CliConnect, AListenerThatIsKilledEndsTheConnectionAtTheFirstSendThatFindsItGone) {
    Listener listener;
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    connect.writeLine("before");
    EXPECT_TRUE(listener.process().expectMatch(Stream::output, R"(DataArrival \d+ "before")"));
    listener.process().kill();
    const auto deadline = std::chrono::steady_clock::now() + lineWait;
    for (int n = 0; connect.alive() && std::chrono::steady_clock::now() < deadline; ++n) {
        connect.writeLine("after " + std::to_string(n));
        Sleep(50);
    }
    EXPECT_TRUE(connect.exitsWith(exitConnection));
    // Found by a send, or by a heartbeat when one came first.
    const auto error = connect.lines(Stream::error);
    ASSERT_EQ(error.size(), 1u) << ::testing::PrintToString(error);
    EXPECT_TRUE(matches(error[0], "kvos: the other side is gone.*|kvos: the connection was lost.*"));
}

// Closing its window stands in for Ctrl+C, which a test cannot send it.
TEST(CliConnect, AnInterruptedConnectClosesTheConnectionAndSaysSoInItsStatus) {
    Listener listener;
    const std::wstring name = uniqueTitle(L"Connect");
    CliProcess connect("connect", {L"connect", name, listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    const HWND window = FindWindowW(L"kvos.CommandLine", name.c_str());
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(connect.exitsWith(exitInterrupted));
    EXPECT_TRUE(listener.process().expectMatch(Stream::output, R"(connectionClosed \d+ 2 \(reasonRemoteClose\) "")"));
}

TEST(CliConnect, AListenerThatEndsClosesTheConnectionUnderIt) {
    Listener listener;
    CliProcess connect("connect", {L"connect", uniqueTitle(L"Connect"), listener.name()});
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(Connected 1 "")", startWait));
    listener.process().closeInput();
    EXPECT_TRUE(listener.process().exitsWith(0));
    // Closed by the other side (reason 2) while this side still had input.
    EXPECT_TRUE(connect.expectLine(Stream::output, R"(connectionClosed 1 2 (reasonRemoteClose) "")"));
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

// Names that no sender could reach, and titles that no window could have,
// are refused before anything is created.
TEST(CliNames, NamesThatCannotBeReachedAreUsageErrorsThatSayWhy) {
    const struct {
        std::vector<std::wstring> arguments;
        const char* reason;
    } cases[] = {
        {{L"listen", L""}, "is empty"},
        {{L"listen", L"a|b"}, "contains \"\\|\""},
        {{L"listen", L"\u65e5\u672c"}, "ANSI code page"},
        {{L"connect", L"a|b", L"Beta"}, "contains \"\\|\""},
        {{L"connect", L"Alpha", L""}, "is empty"},
        {{L"connect", L"Alpha", L"\u65e5\u672c"}, "ANSI code page"},
        {{L"send", L"", L"hi"}, "is empty"},
        {{L"send", L"\u65e5\u672c", L"hi"}, "ANSI code page"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += " [" + toUtf8(argument) + "]";
        SCOPED_TRACE("kvos" + shown);
        CliProcess kvos("names", c.arguments);
        EXPECT_TRUE(kvos.exitsWith(exitUsage, lineWait));
        const auto error = kvos.lines(Stream::error);
        ASSERT_EQ(error.size(), 1u) << ::testing::PrintToString(error);
        EXPECT_TRUE(matches(error[0], "kvos: .*" + std::string(c.reason) + ".*"));
    }
}

TEST(CliNames, ASecondWindowWithTheTitleAndTextLostToTheCodePageAreWarnedOf) {
    Listener first;
    Listener second(first.name(), {});
    {
        // What the code page lacks arrives as "?".
        CliProcess send("send", {L"send", first.name(), L"\u65e5\u672c ok"});
        EXPECT_TRUE(send.exitsWith(0, startWait));
        const auto error = send.lines(Stream::error);
        ASSERT_EQ(error.size(), 1u) << ::testing::PrintToString(error);
        EXPECT_TRUE(matches(error[0], R"(kvos: warning: .*code page.*"\?\? ok".*)"));
    }
    for (Listener* listener : {&second, &first}) {
        listener->process().closeInput();
        EXPECT_TRUE(listener->process().exitsWith(0));
    }
    EXPECT_TRUE(first.process().lines(Stream::error).size() == 1u);
    const auto error = second.process().lines(Stream::error);
    ASSERT_EQ(error.size(), 2u) << ::testing::PrintToString(error);
    EXPECT_TRUE(matches(error[0], "kvos: warning: another window is already titled .*"));
}

// A usage error is one line on the error stream that points to --help.
TEST(CliUsage, WrongCommandLinesAreOneLineAndExitWithOne) {
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L"frobnicate"},
        {L"send", L"OnlyATitle"},
        {L"listen"},
        {L"listen", L"A", L"B"},
        {L"listen", L"A", L"--bogus"},
        {L"connect", L"OnlyAName"},
        {L"send", L"Title", L"text", L"--trace"},
        {L"protect-password"},
        {L"protect-password", L"one.bin", L"two.bin"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& argument : arguments) shown += " " + toUtf8(argument);
        SCOPED_TRACE("kvos" + shown);
        CliProcess kvos("usage", arguments);
        EXPECT_TRUE(kvos.exitsWith(exitUsage, startWait));
        const auto error = kvos.lines(Stream::error);
        ASSERT_EQ(error.size(), 1u) << ::testing::PrintToString(error);
        EXPECT_TRUE(matches(error[0], R"(kvos: .+ \(kvos --help shows the usage\))"));
        EXPECT_TRUE(kvos.lines(Stream::output).empty());
    }
}

TEST(CliUsage, HelpAndVersionGoToTheOutputAndExitWithZero) {
    for (const auto& arguments : {std::vector<std::wstring>{L"--help"}, {L"listen", L"Beta", L"--help"}}) {
        CliProcess help("help", arguments);
        EXPECT_TRUE(help.exitsWith(0, startWait));
        const auto output = help.lines(Stream::output);
        EXPECT_NE(std::find(output.begin(), output.end(), "usage:"), output.end());
        // The exit statuses are part of the help.
        EXPECT_NE(std::find(output.begin(), output.end(), "  2  no window has the title (result 101)"), output.end());
        EXPECT_TRUE(help.lines(Stream::error).empty());
    }
    CliProcess version("version", {L"--version"});
    EXPECT_TRUE(version.exitsWith(0, startWait));
    EXPECT_EQ(version.lines(Stream::output), std::vector<std::string>{"kvos " KVOS_VERSION});
}

// Longer than a command line may be, with a line break inside; the last
// line end is not part of the text. "-" after "--" is the text "-". Bytes
// that are not UTF-8 are read in the code page, with a warning.
TEST(CliSend, TheTextComesFromStandardInputAfterADash) {
    Listener listener;
    std::string longLine;
    for (int i = 0; i < 20000; ++i) longLine += "ab";
    {
        CliProcess send("send", {L"send", listener.name(), L"-"});
        send.writeLine(longLine);
        send.writeLine("end");
        send.closeInput();
        EXPECT_TRUE(send.exitsWith(0, startWait));
        EXPECT_TRUE(send.lines(Stream::error).empty());
    }
    {
        CliProcess send("send", {L"send", listener.name(), L"--", L"-"});
        EXPECT_TRUE(send.exitsWith(0, startWait));
    }
    {
        // Not UTF-8: read in the ANSI code page (1252 in the test prefix).
        CliProcess send("send", {L"send", listener.name(), L"-"});
        send.writeLine("caf\xE9");
        send.closeInput();
        EXPECT_TRUE(send.exitsWith(0, startWait));
        const auto error = send.lines(Stream::error);
        ASSERT_EQ(error.size(), 1u) << ::testing::PrintToString(error);
        EXPECT_TRUE(matches(error[0], R"(kvos: warning: standard input is not UTF-8; it was read in the ANSI code page \(\d+\))"));
    }
    listener.process().closeInput();
    EXPECT_TRUE(listener.process().exitsWith(0));
    // Compared whole: a pattern of 40,000 characters is beyond std::regex.
    EXPECT_EQ(listener.process().lines(Stream::output),
              (std::vector<std::string>{"UnitDataArrival \"" + longLine + "\\x0Aend\"", R"(UnitDataArrival "-")",
                                        "UnitDataArrival \"caf\xC3\xA9\""}));
}

}  // namespace

}  // namespace kvos::clitest
