// Script host processes (kvos-script-host.exe) talking to each other on one
// Wine desktop, with this program as their driver and, where a test needs
// one, as a raw sender of hand-made WM_COPYDATA envelopes or as a peer that
// falls silent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using kvos::processtest::HostOptions;
using kvos::processtest::HostProcess;
using kvos::processtest::TempDirectory;
using kvos::processtest::fileExists;
using kvos::processtest::lineWait;
using kvos::processtest::uniqueTitle;
using kvos::processtest::toUtf8;
using kvos::processtest::windowsPath;

namespace {

using Clock = std::chrono::steady_clock;

// A lost peer is given up within this: on the first heartbeat pass that
// finds its window gone (about a second), or after six quiet passes when
// its window lives on (about seven).
constexpr auto lossWait = 15s;

std::wstring hostExe() { return windowsPath(KVOS_SCRIPT_HOST_EXE); }
std::wstring otherArchitectureHostExe() { return windowsPath(KVOS_OTHER_SCRIPT_HOST_EXE); }

std::unique_ptr<HostProcess> startHost(std::wstring_view name, std::vector<std::wstring> arguments = {},
                                       std::wstring exe = hostExe(), std::wstring directory = {}) {
    return std::make_unique<HostProcess>(
        HostOptions{std::move(exe), uniqueTitle(name), std::move(arguments), std::move(directory)});
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// `opener` opens `openerId` to `acceptor`, which sees it as `acceptorId`
// and accepts it with `answer`.
void openAndAccept(HostProcess& opener, int openerId, HostProcess& acceptor, int acceptorId,
                   const std::string& request, const std::string& answer) {
    const std::string id = std::to_string(openerId);
    const std::string peerId = std::to_string(acceptorId);
    opener.command("open " + id + " " + acceptor.titleUtf8() + " " + request);
    ASSERT_TRUE(opener.expectLine("openConnection(" + id + ", " + inQuotes(acceptor.titleUtf8()) + ", " +
                                  inQuotes(request) + ") -> 0"));
    ASSERT_TRUE(acceptor.expectLine("event ConnectionRequest(" + peerId + ", " + inQuotes(request) + ")"));
    acceptor.command("accept " + peerId + " " + answer);
    ASSERT_TRUE(acceptor.expectLine("Accept(" + peerId + ", " + inQuotes(answer) + ") -> 0"));
    ASSERT_TRUE(opener.expectLine("event Connected(" + id + ", " + inQuotes(answer) + ")"));
}

// Opens `openerId` to `acceptor`, which runs with --accept-all and so
// accepts as connection 99 from inside the event.
void openToAcceptAll(HostProcess& opener, int openerId, HostProcess& acceptor) {
    const std::string id = std::to_string(openerId);
    opener.command("open " + id + " " + acceptor.titleUtf8());
    ASSERT_TRUE(opener.expectLine("openConnection(" + id + ", " + inQuotes(acceptor.titleUtf8()) + ") -> 0"));
    ASSERT_TRUE(acceptor.expectLine("event ConnectionRequest(99, \"\")"));
    ASSERT_TRUE(acceptor.expectLine("Accept(99) -> 0"));
    ASSERT_TRUE(opener.expectLine("event Connected(" + id + ", \"\")"));
}

void dataBothWays(HostProcess& one, int oneId, HostProcess& other, int otherId) {
    const std::string id = std::to_string(oneId);
    const std::string peerId = std::to_string(otherId);
    one.command("data " + id + " ping from " + one.titleUtf8());
    ASSERT_TRUE(one.expectLine("sendData(" + id + ", " + inQuotes("ping from " + one.titleUtf8()) + ") -> 0"));
    ASSERT_TRUE(other.expectLine("event DataArrival(" + peerId + ", " + inQuotes("ping from " + one.titleUtf8()) + ")"));
    other.command("data " + peerId + " pong from " + other.titleUtf8());
    ASSERT_TRUE(other.expectLine("sendData(" + peerId + ", " + inQuotes("pong from " + other.titleUtf8()) + ") -> 0"));
    ASSERT_TRUE(one.expectLine("event DataArrival(" + id + ", " + inQuotes("pong from " + other.titleUtf8()) + ")"));
}

// The closer sees reason 1 (closed here) with no text, its peer reason 2
// (closed there) with the closer's text.
void closeFrom(HostProcess& closer, int closerId, HostProcess& peer, int peerId, const std::string& text) {
    const std::string id = std::to_string(closerId);
    closer.command("close " + id + " " + text);
    ASSERT_TRUE(closer.expectLine("closeConnection(" + id + (text.empty() ? "" : ", " + inQuotes(text)) + ") -> 0"));
    ASSERT_TRUE(peer.expectLine("event connectionClosed(" + std::to_string(peerId) + ", 2, " + inQuotes(text) + ")"));
    ASSERT_TRUE(closer.expectLine("event connectionClosed(" + id + ", 1, \"\")"));
}

// ---- raw envelopes ----------------------------------------------------

struct RawReply {
    bool answered = false;
    LRESULT answer = 0;
};

// A WM_COPYDATA as this driver makes it: `bytes` exactly, no zero byte
// added; no buffer at all for empty bytes.
RawReply sendRaw(HWND window, ULONG_PTR type, const std::string& bytes) {
    COPYDATASTRUCT copyData{};
    copyData.dwData = type;
    copyData.cbData = static_cast<DWORD>(bytes.size());
    copyData.lpData = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
    DWORD_PTR answer = 0;
    const LRESULT sent = SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyData),
                                             SMTO_NORMAL | SMTO_ABORTIFHUNG, 5000, &answer);
    return {sent != 0, static_cast<LRESULT>(answer)};
}

bool answersWithin(HWND window, std::chrono::milliseconds within) {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, static_cast<UINT>(within.count()), &answer) != 0;
}

std::string filled(std::string text, const std::map<std::string, std::string>& fields) {
    for (const auto& [name, value] : fields)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

// A window of the driver's own that takes every WM_COPYDATA (answering 0,
// as a control's host window does) and never says anything: a peer that has
// gone silent while its window lives. It runs on a thread of its own so
// that it answers while the test waits.
class SilentPeer {
public:
    explicit SilentPeer(std::wstring title) : title_(std::move(title)) {
        std::promise<HWND> created;
        auto window = created.get_future();
        thread_ = std::thread([this, &created] { run(created); });
        window_ = window.get();
        if (!window_) {
            thread_.join();
            throw std::runtime_error("cannot create the silent peer's window");
        }
    }
    ~SilentPeer() {
        PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::string titleUtf8() const { return toUtf8(title_); }
    std::string windowNumber() const { return kvos::processtest::windowNumber(window_); }
    std::vector<ULONG_PTR> typesReceived() const {
        const std::lock_guard lock(mutex_);
        return types_;
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<SilentPeer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_COPYDATA:
                if (self) {
                    const std::lock_guard lock(self->mutex_);
                    self->types_.push_back(reinterpret_cast<const COPYDATASTRUCT*>(lParam)->dwData);
                }
                return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    void run(std::promise<HWND>& created) {
        static const bool registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = &windowProc;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.lpszClassName = L"kvos.SilentPeer";
            return RegisterClassExW(&windowClass) != 0;
        }();
        const HWND window = registered ? CreateWindowExW(0, L"kvos.SilentPeer", title_.c_str(), WS_OVERLAPPEDWINDOW, 0,
                                                         0, 100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)
                                       : nullptr;
        if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        created.set_value(window);
        if (!window) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

    std::wstring title_;
    std::thread thread_;
    HWND window_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<ULONG_PTR> types_;
};

// ---- message boxes ----------------------------------------------------

std::wstring windowText(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    return text;
}

struct DialogSearch {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK findDialog(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<DialogSearch*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t className[64] = {};
    GetClassNameW(window, className, static_cast<int>(std::size(className)));
    if (owner != search.processId || std::wstring_view(className) != L"#32770") return TRUE;
    // A dialog becomes visible once it has been filled in.
    if (!IsWindowVisible(window)) return TRUE;
    search.found = window;
    return FALSE;
}

// A dialog window of the process, or null when none came within `within`.
HWND waitForDialogOf(DWORD processId, std::chrono::milliseconds within) {
    DialogSearch search{processId, nullptr};
    const auto deadline = Clock::now() + within;
    do {
        EnumWindows(&findDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(20);
    } while (Clock::now() < deadline);
    return nullptr;
}

bool goneWithin(HWND window, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (IsWindow(window)) {
        if (Clock::now() >= deadline) return false;
        Sleep(20);
    }
    return true;
}

// ---- trace files ------------------------------------------------------

// The names the log may have been given at any minute from `from` to `to`,
// formed as the control forms them, from the user's time format.
std::vector<std::wstring> logNamesBetween(const std::wstring& title, const SYSTEMTIME& from, const SYSTEMTIME& to) {
    const auto ticks = [](const SYSTEMTIME& time) {
        FILETIME file;
        SystemTimeToFileTime(&time, &file);
        return ULARGE_INTEGER{{file.dwLowDateTime, file.dwHighDateTime}}.QuadPart;
    };
    constexpr unsigned long long minute = 60ull * 10'000'000ull;
    std::vector<std::wstring> names;
    const auto add = [&](unsigned long long at) {
        ULARGE_INTEGER value;
        value.QuadPart = at;
        const FILETIME file{value.LowPart, value.HighPart};
        SYSTEMTIME time;
        FileTimeToSystemTime(&file, &time);
        // HHMM on a 24-hour clock, whatever the user's time format (12-hour
        // in the test prefix).
        wchar_t dateAndTime[32];
        std::swprintf(dateAndTime, std::size(dateAndTime), L"%04u%02u%02u_%02u%02u", time.wYear, time.wMonth,
                      time.wDay, time.wHour, time.wMinute);
        names.push_back(L"Msg" + title + dateAndTime + L".log");
    };
    for (auto at = ticks(from); at < ticks(to); at += minute) add(at);
    add(ticks(to));
    return names;
}

std::string fileContents(const std::wstring& path) {
    // The control appends while this reads.
    const kvos::winutil::unique_handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string contents;
    if (!file) return contents;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) contents.append(buffer, got);
    return contents;
}

void writeFile(const std::wstring& path, const std::string& bytes) {
    const kvos::winutil::unique_handle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        throw std::runtime_error("cannot write " + toUtf8(path));
}

// ---- the tests --------------------------------------------------------

TEST(ProcessUnitData, ArrivesInTheOtherProcessAsSent) {
    const auto a = startHost(L"UnitA");
    const auto b = startHost(L"UnitB");
    // The script's text, how the sender's report shows it, and how the
    // receiver's does: what the code page cannot carry arrives substituted,
    // and the sender's text is replaced to match.
    static const struct {
        std::string script;
        std::string sent;
        std::string arrived;
    } cases[] = {
        {"hello there", "\"hello there\"", "\"hello there\""},
        {"\"\"", "\"\"", "\"\""},
        {"a|1|2|b|3|4|x", "\"a|1|2|b|3|4|x\"", "\"a|1|2|b|3|4|x\""},
        {"caf\u00e9 \u00ff \u20ac", "\"caf\u00e9 \u00ff \u20ac\"", "\"caf\u00e9 \u00ff \u20ac\""},  // all in code page 1252
        {"\"say \\\"hi\\\" \\\\ tab\\there\"", "\"say \\\"hi\\\" \\\\ tab\\x09here\"",
         "\"say \\\"hi\\\" \\\\ tab\\x09here\""},
        {"sun \u65e5", "\"sun \u65e5\"", "\"sun ?\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        a->command("send " + b->titleUtf8() + " " + c.script);
        EXPECT_TRUE(a->expectLine("sendUnitData(" + inQuotes(b->titleUtf8()) + ", " + c.sent + ") -> 0" +
                                  (c.sent == c.arrived ? "" : "; data now " + c.arrived)));
        EXPECT_TRUE(b->expectLine("event UnitDataArrival(" + c.arrived + ")"));
    }
    b->command("send " + a->titleUtf8() + " and back");
    EXPECT_TRUE(a->expectLine("event UnitDataArrival(\"and back\")"));

    const std::string nobody = toUtf8(uniqueTitle(L"Nobody"));
    a->command("send " + nobody + " lost");
    EXPECT_TRUE(a->expectLine("sendUnitData(" + inQuotes(nobody) + ", \"lost\") -> 101"));
}

TEST(ProcessScript, AFileDrivesTheHostToItsEnd) {
    const TempDirectory directory;
    const auto b = startHost(L"ScriptB");
    const std::wstring script = directory.path() + L"\\script.txt";
    // CR LF lines, a line in error that is reported and passed over, and a
    // last line without an end.
    writeFile(script, "# from a file\r\nsend " + b->titleUtf8() + " first\r\nbogus line\r\nwait 100\r\nsend " +
                          b->titleUtf8() + " \"second line\"");
    const auto a = startHost(L"ScriptA", {L"--script", script});

    EXPECT_TRUE(b->expectLine("event UnitDataArrival(\"first\")"));
    EXPECT_TRUE(b->expectLine("event UnitDataArrival(\"second line\")"));
    EXPECT_TRUE(a->expectLine("error: unknown action: \"bogus line\""));
    EXPECT_TRUE(a->exitsWith(0));
}

TEST(ProcessConnection, LivesFromOpenToCloseOnEitherSide) {
    const auto a = startHost(L"ConA");
    const auto b = startHost(L"ConB");

    ASSERT_NO_FATAL_FAILURE(openAndAccept(*a, 1, *b, 99, "hi", "welcome"));
    a->command("open 1 " + b->titleUtf8() + " again");
    EXPECT_TRUE(a->expectLine("openConnection(1, " + inQuotes(b->titleUtf8()) + ", \"again\") -> 1"));
    ASSERT_NO_FATAL_FAILURE(dataBothWays(*a, 1, *b, 99));
    ASSERT_NO_FATAL_FAILURE(closeFrom(*a, 1, *b, 99, "bye"));

    // Both ids are free again; this time the side that accepted closes.
    ASSERT_NO_FATAL_FAILURE(openAndAccept(*a, 1, *b, 99, "once more", "yes"));
    ASSERT_NO_FATAL_FAILURE(closeFrom(*b, 99, *a, 1, ""));

    const std::string nobody = toUtf8(uniqueTitle(L"Nobody"));
    a->command("open 2 " + nobody);
    EXPECT_TRUE(a->expectLine("openConnection(2, " + inQuotes(nobody) + ") -> 101"));

    a->command("exit");
    EXPECT_TRUE(a->exitsWith(0));
}

TEST(ProcessConnection, SurvivorReportsAKilledPeerAsLost) {
    const auto a = startHost(L"LossA");
    const auto b = startHost(L"LossB", {L"--accept-all"});
    ASSERT_NO_FATAL_FAILURE(openToAcceptAll(*a, 1, *b));

    const auto killed = Clock::now();
    b->kill();
    ASSERT_FALSE(b->alive());
    EXPECT_TRUE(a->expectLine("event connectionClosed(1, 3, \"\")", lossWait));
    std::printf("connection loss reported %lld ms after the kill\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));

    // The survivor goes on working.
    a->command("data 1 into the void");
    EXPECT_TRUE(a->expectLine("sendData(1, \"into the void\") -> 101"));
    EXPECT_TRUE(a->alive());
}

TEST(ProcessConnection, APeerThatFallsSilentIsGivenUpAfterSixQuietPasses) {
    const auto a = startHost(L"SilentA");
    const SilentPeer peer(uniqueTitle(L"Silent"));
    // A connect request as a peer control sends it, for the peer's id 7.
    const std::string request = peer.titleUtf8() + "|" + peer.windowNumber() + "|7|" + a->titleUtf8() + "|" +
                                a->windowNumber() + "|0|hello" + '\0';
    EXPECT_TRUE(sendRaw(a->window(), 1, request).answered);
    ASSERT_TRUE(a->expectLine("event ConnectionRequest(99, \"hello\")"));
    const std::size_t from = a->mark();
    a->command("accept 99");
    ASSERT_TRUE(a->expectLine("Accept(99) -> 0"));

    ASSERT_TRUE(a->expectLine("event connectionClosed(99, 3, \"\")", lossWait));
    EXPECT_EQ(a->eventsBeforeLastMatch(from), std::vector<std::string>{});
    // The confirm, a heartbeat on each quiet pass (the first pass may still
    // count the confirm as sent), and the disconnect request that ends it.
    const auto types = peer.typesReceived();
    std::string listed;
    for (ULONG_PTR type : types) listed += " " + std::to_string(type);
    std::printf("the silent peer received the types%s\n", listed.c_str());
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), 2u);
    EXPECT_EQ(types.back(), 5u);
    const std::vector<ULONG_PTR> between(types.begin() + 1, types.end() - 1);
    EXPECT_GE(between.size(), 4u) << "given up before six quiet passes";
    EXPECT_TRUE(std::all_of(between.begin(), between.end(), [](ULONG_PTR type) { return type == 8; }))
        << "only heartbeats between the confirm and the disconnect request";
}

TEST(ProcessCrossArchitecture, A32And64BitProcessTalkBothWays) {
    const std::wstring other = otherArchitectureHostExe();
    if (!fileExists(other)) GTEST_SKIP() << "the other architecture's script host is not built: " << toUtf8(other);
    const auto own = startHost(L"Own");
    const auto foreign = startHost(L"Other", {}, other);

    own->command("send " + foreign->titleUtf8() + " caf\u00e9 to the other side");
    EXPECT_TRUE(foreign->expectLine("event UnitDataArrival(\"caf\u00e9 to the other side\")"));
    foreign->command("send " + own->titleUtf8() + " \u00e9t\u00e9 back");
    EXPECT_TRUE(own->expectLine("event UnitDataArrival(\"\u00e9t\u00e9 back\")"));

    // Each side opens once and each side closes once.
    ASSERT_NO_FATAL_FAILURE(openAndAccept(*own, 1, *foreign, 99, "from own", "ok"));
    ASSERT_NO_FATAL_FAILURE(dataBothWays(*own, 1, *foreign, 99));
    ASSERT_NO_FATAL_FAILURE(closeFrom(*foreign, 99, *own, 1, "done"));
    ASSERT_NO_FATAL_FAILURE(openAndAccept(*foreign, 5, *own, 99, "from other", "fine"));
    ASSERT_NO_FATAL_FAILURE(dataBothWays(*foreign, 5, *own, 99));
    ASSERT_NO_FATAL_FAILURE(closeFrom(*own, 99, *foreign, 5, "over"));

    // The end of the script ends both programs normally.
    own->closeInput();
    foreign->closeInput();
    EXPECT_TRUE(own->exitsWith(0));
    EXPECT_TRUE(foreign->exitsWith(0));
}

TEST(ProcessMessageBox, AnUnknownTypeShowsTheOopsBoxAndTheHostGoesOn) {
    const auto b = startHost(L"Box");
    const std::size_t from = b->mark();
    EXPECT_TRUE(sendRaw(b->window(), 3, "a|1|2|b|3|4|x\0"s).answered);

    const HWND box = waitForDialogOf(b->processId(), lineWait);
    ASSERT_NE(box, nullptr) << "no message box appeared";
    wchar_t text[256] = {};
    GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
    EXPECT_STREQ(text, L"uctrlKVOS::Timer_Timer: Oops!");
    EXPECT_EQ(windowText(box), L"kvos");
    EXPECT_NE(GetDlgItem(box, IDOK), nullptr);

    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_TRUE(goneWithin(box, lineWait));
    EXPECT_TRUE(sendRaw(b->window(), 0, "after the box\0"s).answered);
    EXPECT_TRUE(b->expectLine("event UnitDataArrival(\"after the box\")"));
    EXPECT_EQ(b->eventsBeforeLastMatch(from), std::vector<std::string>{});
}

TEST(ProcessTrace, TheLogInTheCurrentDirectoryCollectsHeartbeatLines) {
    const TempDirectory tracedDirectory;
    const TempDirectory quietDirectory;
    SYSTEMTIME before;
    GetLocalTime(&before);
    const auto a = startHost(L"Traced", {L"--trace"}, hostExe(), tracedDirectory.path());
    const auto b = startHost(L"Quiet", {L"--accept-all"}, hostExe(), quietDirectory.path());
    ASSERT_NO_FATAL_FAILURE(openToAcceptAll(*a, 1, *b));

    // A pass reports the record, sends on a quiet connection, and logs the
    // peer's heartbeats as they come.
    const std::string title = a->titleUtf8();
    const std::string wanted[] = {"HeartBeat: con:1 state:7 HBmsgRec:", title + " HeartBeat send for connection 1",
                                  title + " HeartBeat received for connection 1"};
    const auto hasAll = [&](const std::string& log) {
        return std::all_of(std::begin(wanted), std::end(wanted),
                           [&](const std::string& line) { return log.find(line) != std::string::npos; });
    };
    std::string log;
    const auto deadline = Clock::now() + lineWait;
    do {
        Sleep(100);
        const auto names = tracedDirectory.fileNames();
        log = names.size() == 1 ? fileContents(tracedDirectory.path() + L"\\" + names.front()) : std::string();
    } while (!hasAll(log) && Clock::now() < deadline);
    SYSTEMTIME after;
    GetLocalTime(&after);

    const auto names = tracedDirectory.fileNames();
    ASSERT_EQ(names.size(), 1u) << "one log file in the traced host's directory";
    const auto expected = logNamesBetween(a->title(), before, after);
    EXPECT_NE(std::find(expected.begin(), expected.end(), names.front()), expected.end())
        << "unexpected name " << toUtf8(names.front()) << ", wanted " << toUtf8(expected.front());
    for (const auto& line : wanted) EXPECT_NE(log.find(line), std::string::npos) << "missing `" << line << "` in\n" << log;
    EXPECT_EQ(log.find('\n'), log.find("\r\n") + 1) << "lines end with CR LF";
    EXPECT_TRUE(quietDirectory.fileNames().empty()) << "a host that does not trace writes no log";
}

TEST(ProcessRawSender, MalformedAndForgedEnvelopesAreDroppedAndTheHostAnswers) {
    const auto a = startHost(L"RawA");
    const auto b = startHost(L"RawB", {L"--accept-all"});
    ASSERT_NO_FATAL_FAILURE(openToAcceptAll(*a, 1, *b));
    const std::map<std::string, std::string> fields = {
        {"{A}", a->titleUtf8()}, {"{hA}", a->windowNumber()}, {"{B}", b->titleUtf8()}, {"{hB}", b->windowNumber()}};

    static const struct {
        const char* what;
        ULONG_PTR type;
        std::string bytes;  // sent as they stand: a zero byte only where written
        std::vector<std::string> events;
    } cases[] = {
        {"no bytes, connection data", 10, "", {}},
        {"no bytes, unit data: the empty text", 0, "", {"event UnitDataArrival(\"\")"}},
        {"no zero byte: the buffer and nothing past it", 0, "tail", {"event UnitDataArrival(\"tail\")"}},
        {"a zero byte inside: cut there", 0, "ab\0cd\0"s, {"event UnitDataArrival(\"ab\")"}},
        {"a type no byte can carry", 300, "x\0"s, {}},
        {"a number beyond 32 bits", 10, "a|99999999999|1|b|2|3|x\0"s, {}},
        {"too few fields", 10, "{A}|{hA}|1\0"s, {}},
        {"data from the wrong window", 10, "{A}|1|1|{B}|{hB}|99|forged\0"s, {}},
        {"a disconnect from the wrong window", 5, "{A}|1|1|{B}|{hB}|99|forged\0"s, {}},
        // The same envelope from the peer's window is taken: the rows above
        // were dropped for their window alone.
        {"data from the peer's window", 10, "{A}|{hA}|1|{B}|{hB}|99|genuine\0"s,
         {"event DataArrival(99, \"genuine\")"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = b->mark();
        EXPECT_TRUE(sendRaw(b->window(), c.type, filled(c.bytes, fields)).answered);
        EXPECT_TRUE(answersWithin(b->window(), 5s)) << "the host window stopped answering";
        // Items are handled in order: once this arrives, the envelope has been.
        const std::string marker = "after " + std::to_string(++round);
        a->command("send " + b->titleUtf8() + " " + marker);
        ASSERT_TRUE(b->expectLine("event UnitDataArrival(" + inQuotes(marker) + ")"));
        EXPECT_EQ(b->eventsBeforeLastMatch(from), c.events);
    }
    // The forged disconnect left the connection open.
    a->command("data 1 still here");
    EXPECT_TRUE(b->expectLine("event DataArrival(99, \"still here\")"));
    EXPECT_TRUE(b->alive());
}

}  // namespace
