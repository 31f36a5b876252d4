// kvos: a command-line peer on the desktop, built on the control.
//
//   kvos send TITLE TEXT... | -          one unit of data to the window TITLE
//   kvos listen NAME [--trace] [--echo]  a window NAME that prints its events
//   kvos connect NAME TITLE [--trace]    a connection from NAME to TITLE that
//                                        carries standard input line by line
//   kvos bridge CONFIG                   this desktop's bridge to other desks
//   kvos bridge --check CONFIG           what that bridge would meet, tried
//   kvos status CONFIG [--watch|--json]  every desk's bridge, as the broker
//                                        keeps its status
//   kvos protect-password FILE           the broker's password, protected for
//                                        this Windows user, for the bridge
//
// `kvos --help` shows usageText and the table of exit statuses.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridgeproc/bridge_check.h"
#include "bridgeproc/bridge_process.h"
#include "cli/console_text.h"
#include "cli/peer.h"
#include "cli/protect_password.h"
#include "cli/status_command.h"
#include "connection/connection_state.h"
#include "host/result_codes.h"
#include "hosting/host_window.h"

#ifndef KVOS_VERSION
#error "the build passes KVOS_VERSION, the project's version"
#endif

namespace kvos::cli {

namespace {

constexpr char usageText[] =
    "usage:\n"
    "  kvos send TITLE TEXT...\n"
    "  kvos send TITLE -\n"
    "      Sends TEXT (the words joined by blanks) as unit data to the window titled TITLE;\n"
    "      with -, the whole of standard input (without its last line end).\n"
    "  kvos listen NAME [--trace] [--echo]\n"
    "      Opens a window titled NAME, accepts every connection request and prints each\n"
    "      event as a line until standard input ends or Ctrl+C. --echo sends each piece\n"
    "      of data that arrives back on its connection.\n"
    "  kvos connect NAME TITLE [--trace]\n"
    "      Opens a window titled NAME and a connection to the window titled TITLE, sends\n"
    "      each line of standard input as data, prints what arrives, and closes the\n"
    "      connection at the end of the input, once what the other side answers is in.\n"
    "  kvos bridge CONFIG\n"
    "      Runs this desktop's bridge as the ini file CONFIG says: windows for the titles\n"
    "      it imports from other desks, whose unit data and connections it carries\n"
    "      through the broker, and the far end of what other desks send to the titles it\n"
    "      exports, until Ctrl+C.\n"
    "  kvos bridge --check CONFIG\n"
    "      Tries what that bridge needs, beside it if it runs, and prints a line per step:\n"
    "      the configuration, its journal (read only), the broker's login, the\n"
    "      subscriptions, a round trip through the broker and the desk's presence there.\n"
    "      Ends with 0, or with the status the bridge would end with and the failing step.\n"
    "  kvos status CONFIG [--watch | --json]\n"
    "      Logs in as the desk of CONFIG and prints a table of every desk's bridge: online\n"
    "      or since when not, its version, its broker, what waits for each far desk and\n"
    "      its last problem. --watch draws it again every second; --json prints each\n"
    "      desk's status object for scripts.\n"
    "  kvos protect-password FILE\n"
    "      Writes FILE, which must not exist, with the broker's password protected for\n"
    "      this Windows user on this machine: a bridge's password_file with\n"
    "      password_protection = dpapi. At a console it asks for the password twice and\n"
    "      shows nothing typed; otherwise it reads the first line of standard input. It\n"
    "      never prints the password; when it writes nothing it says why (status 6).\n"
    "  kvos --help | --version\n"
    "\n"
    "  --trace switches the control's trace log on. Arguments after -- are never\n"
    "  options: `kvos send TITLE -- --text` sends \"--text\". A name or title must not be\n"
    "  empty or hold \"|\", and must be written in the ANSI code page, which carries\n"
    "  every text; standard input is read as UTF-8, a line that is not UTF-8 in the\n"
    "  ANSI code page.\n";

enum ExitStatus : int {
    exitOk = 0,
    exitUsage = 1,
    exitNoWindow = 2,
    exitRefused = 3,
    exitReceiverAnswer = 4,
    exitConnection = 5,
    exitFailure = 6,
    exitInterrupted = 7,
    exitBridgeRefused = 8,
};

// What each exit status means, as the usage shows it.
constexpr struct {
    ExitStatus status;
    const char* meaning;
} exitStatuses[] = {
    {exitOk, "done"},
    {exitUsage, "usage error"},
    {exitNoWindow, "no window has the title (result 101)"},
    {exitRefused, "the receiving window refused the message or did not answer (result 999)"},
    {exitReceiverAnswer, "the receiver answered with a non-zero value of its own (send)"},
    {exitConnection, "the connection was not made, was lost or closed early, or its close was not confirmed in time"},
    {exitFailure, "the control could not be created, or a call failed in another way; the journal, a window, the "
                  "password file or the broker could not be used, or another bridge holds the desk id on this "
                  "desktop or the journal folder (bridge); a step failed, its line says which (bridge --check); the broker "
                  "could not be used (status); nothing was written (protect-password)"},
    {exitInterrupted, "interrupted by Ctrl+C, Ctrl+Break or a close of its console or window (connect)"},
    {exitBridgeRefused, "the bridge's configuration was refused (its line and why are printed), or a title it "
                        "imports is borne by a window here already (bridge, bridge --check, status)"},
};

constexpr std::chrono::seconds connectWait{10};
constexpr std::chrono::seconds closeWait{10};
// How long connect waits, at the end of its input, for more answers once
// answers have stopped coming.
constexpr std::chrono::seconds answerWait{1};
// The connection this program opens; it has only one.
constexpr LONG connectionId = 1;

constexpr wchar_t windowClassName[] = L"kvos.CommandLine";

void complain(const std::string& message) { writeErrorLine("kvos: " + message); }
void warn(const std::string& message) { complain("warning: " + message); }

// ---- texts and the code page ------------------------------------------------

// `text` as the ANSI code page carries it: what the receiver gets, and the
// title FindWindowA looks for. Characters the page lacks become "?".
std::u16string asCodePageCarriesIt(std::u16string_view text) {
    if (text.empty()) return {};
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    const DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size = WideCharToMultiByte(CP_ACP, flags, wide, length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide, length, bytes.data(), size, nullptr, nullptr);
    const int back = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    std::u16string result(static_cast<std::size_t>(back > 0 ? back : 0), u'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(result.data()), back);
    return result;
}

bool fitsCodePage(std::u16string_view text) { return asCodePageCarriesIt(text) == text; }

std::string codePageName() { return "the ANSI code page (" + std::to_string(GetACP()) + ")"; }

void warnIfLost(const std::u16string& text, const std::string& what) {
    if (!fitsCodePage(text))
        warn(codePageName() + " lacks characters of " + what + "; it was sent as " + quoted(asCodePageCarriesIt(text)));
}

// Bytes of standard input as text: UTF-8, or the ANSI code page for bytes
// that are not UTF-8 (which `reportedAs` names in the warning).
std::u16string inputText(std::string_view bytes, const std::string& reportedAs) {
    if (bytes.empty()) return {};
    const int length = static_cast<int>(bytes.size());
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    UINT page = CP_UTF8;
    if (size <= 0) {
        warn(reportedAs + " is not UTF-8; it was read in " + codePageName());
        page = CP_ACP;
        size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    }
    std::u16string text(static_cast<std::size_t>(size > 0 ? size : 0), u'\0');
    MultiByteToWideChar(page, 0, bytes.data(), length, reinterpret_cast<wchar_t*>(text.data()), size);
    if (text.starts_with(u'\xFEFF')) text.erase(0, 1);
    return text;
}

// ---- names -----------------------------------------------------------------

// Why no kvos peer could reach a window of this name or title, if so. "|"
// separates the fields of a connection's messages, which carry the names.
std::optional<std::string> unreachable(std::u16string_view name, bool inMessages) {
    if (name.empty()) return "is empty";
    if (inMessages && name.find(u'|') != std::u16string_view::npos)
        return "contains \"|\", which separates the fields of kvos messages";
    if (!fitsCodePage(name))
        return "has characters that " + codePageName() + " lacks, so no sender could find it by that title";
    return std::nullopt;
}

// ---- results and events -----------------------------------------------------

// "101 (resNoDestination: no window has the destination title)"; a value
// outside the control's table as it stands.
std::string resultText(LONG result) {
    const auto* entry = findResultCode(result);
    if (!entry) return std::to_string(result);
    return std::to_string(result) + " (" + std::string(entry->name) + ": " + std::string(entry->meaning) + ")";
}

// The message and exit status for a result code of the control's table.
struct Failure {
    std::string message;
    int status;
};

// A title another desk exports has its window here only while that desk's
// bridge is online and a window there bears it.
std::string farDeskHint(const std::u16string& title) {
    if (!bridgeproc::bridgeRunsHere()) return {};
    return "; a bridge runs on this desktop: if " + quoted(title) +
           " is another desk's title, that desk's bridge may be offline, or no window there bears it";
}

Failure failureOf(const std::string& call, const std::u16string& title, LONG result) {
    switch (result) {
        case resNoDestination: return {"no window is titled " + quoted(title) + " (101)" + farDeskHint(title), exitNoWindow};
        case resRejected: return {"the receiving window refused the message (999)", exitRefused};
        default: return {call + " answered " + resultText(result), exitFailure};
    }
}

// "2 (resNoConnection: ...)" for a call that answered, "error 0x800A0005"
// for one that failed.
std::string answerText(const Answer& answer) {
    return FAILED(answer.hr) ? hresultText(answer.hr) : resultText(answer.result);
}
bool succeeded(const Answer& answer) { return SUCCEEDED(answer.hr) && answer.result == resOk; }

// One line per event: `DataArrival 7 "text"`, a close reason followed by
// its name: `connectionClosed 1 3 (reasonHeartBeatLost) ""`.
std::string eventLine(const Event& event) {
    std::vector<std::string> arguments = eventArguments(event);
    if (event.id == idConnectionClosed && arguments.size() == 3) {
        const std::string_view name = closeReasonName(event.Reason);
        if (!name.empty()) arguments[1] += " (" + std::string(name) + ")";
    }
    std::string line(eventName(event.id));
    for (const std::string& argument : arguments) line += " " + argument;
    return line;
}

// ---- the peer --------------------------------------------------------------

// Starts the peer titled `title`; on failure says why and gives the exit
// status.
std::optional<int> start(Peer& peer, const std::wstring& title, EventSink::Handler onEvent) {
    static constexpr struct {
        Peer::Step step;
        const char* what;
    } stepTexts[] = {
        {Peer::Step::com, "cannot start COM"},
        {Peer::Step::control, "cannot create the control (is kvos.ocx registered?)"},
        {Peer::Step::sink, "cannot advise the event sink"},
        {Peer::Step::init, "init failed"},
    };
    const auto failure = peer.start(title, std::move(onEvent));
    if (!failure) return std::nullopt;
    if (failure->step == Peer::Step::window) {
        complain("cannot create a window titled " + quoted(utf16(title)) + hosting::windowFailureHint());
        return exitFailure;
    }
    for (const auto& entry : stepTexts)
        if (entry.step == failure->step) complain(std::string(entry.what) + ": " + hresultText(failure->hr));
    return exitFailure;
}

// Before this program's window exists: sends to the title reach one window
// only, and which one is the window system's choice.
void warnOfTitleInUse(const std::wstring& name) {
    if (FindWindowW(nullptr, name.c_str()))
        warn("another window is already titled " + quoted(utf16(name)) +
             "; what is sent to that title reaches only one of them");
}

bool traceOn(Peer& peer) {
    const HRESULT hr = peer.trace(true);
    if (FAILED(hr)) complain("cannot switch the trace log on: " + hresultText(hr));
    return SUCCEEDED(hr);
}

// ---- send ------------------------------------------------------------------

int send(const std::wstring& title, const std::u16string& text) {
    Peer peer(windowClassName);
    const std::wstring own = L"kvos-send-" + std::to_wstring(GetCurrentProcessId());
    if (const auto status = start(peer, own, {})) return *status;
    warnIfLost(text, "the text");
    const Answer answer = peer.sendUnitData(utf16(title), text);
    peer.quit();
    if (FAILED(answer.hr)) {
        complain("sendUnitData failed: " + hresultText(answer.hr));
        return exitFailure;
    }
    if (answer.result == resOk) return exitOk;
    if (answer.result == resNoDestination || answer.result == resRejected) {
        const Failure failure = failureOf("sendUnitData", utf16(title), answer.result);
        complain(failure.message);
        return failure.status;
    }
    // Any other value is what the receiver's own handler answered.
    complain("the receiver answered " + std::to_string(answer.result));
    return exitReceiverAnswer;
}

// The whole of standard input, without one line end at its end.
std::u16string standardInputText() {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (input && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    if (bytes.ends_with('\n')) bytes.pop_back();
    if (bytes.ends_with('\r')) bytes.pop_back();
    return inputText(bytes, "standard input");
}

// ---- listen ----------------------------------------------------------------

int listen(const std::wstring& name, bool trace, bool echo) {
    Peer peer(windowClassName);
    const auto onEvent = [&](const Event& event) {
        writeLine(eventLine(event));
        if (event.id == idConnectionRequest) {
            const Answer answer = peer.accept(event.ConId, std::nullopt);
            if (!succeeded(answer))
                complain("Accept(" + std::to_string(event.ConId) + ") answered " + answerText(answer));
        } else if (echo && event.id == idDataArrival) {
            // At once, from the event: a close that arrived after this data
            // is handled after it, so every echo leaves before the close.
            const Answer answer = peer.sendData(event.ConId, event.data);
            if (!succeeded(answer))
                complain("echo on connection " + std::to_string(event.ConId) + " answered " + answerText(answer));
        }
    };
    warnOfTitleInUse(name);
    if (const auto status = start(peer, name, onEvent)) return *status;
    if (trace && !traceOn(peer)) return exitFailure;
    peer.catchInterrupts();
    peer.startInput();
    complain("listening as " + quoted(utf16(name)));
    while (!peer.stopped() && !peer.inputEnded()) {
        peer.pump();
        // Input to a listener means nothing; only its end counts.
        while (peer.takeLine()) {
        }
    }
    peer.quit();
    return exitOk;
}

// ---- connect ---------------------------------------------------------------

// What connect has seen of its connection.
struct ConnectionSeen {
    bool connected = false;
    bool closed = false;
    LONG closeReason = 0;
    long dataArrived = 0;
    Clock::time_point lastData{};
};

int closedByTheOtherSide(Peer& peer, LONG reason) {
    complain(reason == reasonHeartBeatLost ? "the connection was lost: the other side went away or stopped answering"
                                           : "the connection was closed by the other side");
    peer.quit();
    return exitConnection;
}

// Once the input has ended: when the other side has been answering, waits
// until it has answered as many lines as were sent, or has been quiet for a
// while. Says how many went unanswered.
void awaitAnswers(Peer& peer, const ConnectionSeen& seen, long linesSent) {
    if (seen.dataArrived == 0) return;
    while (!seen.closed && !peer.stopped() && seen.dataArrived < linesSent) {
        const auto quietUntil = seen.lastData + answerWait;
        if (Clock::now() >= quietUntil) break;
        peer.pump(quietUntil);
    }
    const auto counted = [](long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (!seen.closed && seen.dataArrived < linesSent)
        warn(counted(linesSent, "line", "lines") + " sent, " + counted(seen.dataArrived, "answer", "answers") +
             " received; no more arrived within " + std::to_string(answerWait.count()) + " s of the last");
}

// Sends each line of standard input as one piece of data, until the input
// ends, the connection closes or the peer stops; a send that fails makes
// `status` a failure. The exit status when the other side is found gone.
std::optional<int> sendInput(Peer& peer, const ConnectionSeen& seen, long& linesSent, int& status) {
    while (!seen.closed && !peer.stopped() && !peer.inputEnded()) {
        peer.pump();
        while (const auto line = peer.takeLine()) {
            const std::string number = std::to_string(linesSent + 1);
            const std::u16string text = inputText(*line, "line " + number + " of standard input");
            warnIfLost(text, "line " + number);
            const Answer answer = peer.sendData(connectionId, text);
            ++linesSent;
            if (SUCCEEDED(answer.hr) && answer.result == resNoDestination) {
                // The window the connection was made with has gone: every
                // later send would answer the same.
                complain("the other side is gone: its window no longer exists (sendData answered 101, "
                         "resNoDestination); line " + number + " and any after it were not sent");
                peer.quit();
                return exitConnection;
            }
            if (!succeeded(answer)) {
                complain("sendData answered " + answerText(answer));
                status = exitFailure;
            }
            if (seen.closed || peer.stopped()) break;
        }
    }
    return std::nullopt;
}

int connect(const std::wstring& name, const std::wstring& title, bool trace) {
    Peer peer(windowClassName);
    ConnectionSeen seen;
    const auto onEvent = [&](const Event& event) {
        writeLine(eventLine(event));
        if (event.ConId != connectionId) return;
        if (event.id == idConnected) seen.connected = true;
        if (event.id == idDataArrival) {
            ++seen.dataArrived;
            seen.lastData = Clock::now();
        }
        if (event.id == idConnectionClosed) {
            seen.closed = true;
            seen.closeReason = event.Reason;
        }
    };
    warnOfTitleInUse(name);
    if (const auto status = start(peer, name, onEvent)) return *status;
    if (trace && !traceOn(peer)) return exitFailure;
    peer.catchInterrupts();

    Answer answer = peer.openConnection(connectionId, utf16(title), std::nullopt);
    if (FAILED(answer.hr)) {
        complain("openConnection failed: " + hresultText(answer.hr));
        return exitFailure;
    }
    if (answer.result != resOk) {
        const Failure failure = failureOf("openConnection", utf16(title), answer.result);
        complain(failure.message);
        peer.quit();
        return failure.status;
    }
    const auto connectDeadline = Clock::now() + connectWait;
    while (!seen.connected && !seen.closed && !peer.stopped() && Clock::now() < connectDeadline)
        peer.pump(connectDeadline);
    if (peer.stopped() && !seen.connected) {
        peer.quit();
        return exitInterrupted;
    }
    if (!seen.connected) {
        complain(seen.closed ? "the connection to " + quoted(utf16(title)) + " was closed before it was made"
                             : "no connection to " + quoted(utf16(title)) + " within " +
                                   std::to_string(connectWait.count()) + " s");
        peer.quit();
        return exitConnection;
    }

    peer.startInput();
    long linesSent = 0;
    int status = exitOk;
    if (const auto gone = sendInput(peer, seen, linesSent, status)) return *gone;
    if (seen.closed) return closedByTheOtherSide(peer, seen.closeReason);
    if (peer.stopped()) {
        // Closes without waiting: the window may be gone already.
        peer.quit();
        return exitInterrupted;
    }
    awaitAnswers(peer, seen, linesSent);
    if (seen.closed) return closedByTheOtherSide(peer, seen.closeReason);

    answer = peer.closeConnection(connectionId, std::nullopt);
    if (!succeeded(answer)) {
        complain("closeConnection answered " + answerText(answer));
        peer.quit();
        return exitConnection;
    }
    const auto closeDeadline = Clock::now() + closeWait;
    while (!seen.closed && Clock::now() < closeDeadline) peer.pump(closeDeadline);
    peer.quit();
    if (!seen.closed) {
        complain("the close was not confirmed within " + std::to_string(closeWait.count()) + " s");
        return exitConnection;
    }
    return status;
}

// ---- bridge ----------------------------------------------------------------

int bridge(const std::wstring& configFile) {
    const auto end = bridgeproc::runBridge(configFile, [](const std::string& line) { writeErrorLine(line); });
    static constexpr struct {
        bridgeproc::BridgeEnd end;
        ExitStatus status;
    } statuses[] = {
        {bridgeproc::BridgeEnd::interrupted, exitOk},
        {bridgeproc::BridgeEnd::configRefused, exitBridgeRefused},
        {bridgeproc::BridgeEnd::titleInUse, exitBridgeRefused},
        {bridgeproc::BridgeEnd::claimed, exitFailure},
        {bridgeproc::BridgeEnd::failed, exitFailure},
    };
    for (const auto& entry : statuses)
        if (entry.end == end) return entry.status;
    return exitFailure;
}

int bridgeCheck(const std::wstring& configFile) {
    bridgeproc::CheckLines lines{[](const std::string& line) { writeLine(line); },
                                 [](const std::string& line) { complain("check: " + line); }};
    switch (bridgeproc::checkBridge(configFile, lines)) {
        case bridgeproc::CheckEnd::passed: return exitOk;
        case bridgeproc::CheckEnd::configRefused: return exitBridgeRefused;
        case bridgeproc::CheckEnd::failed: return exitFailure;
    }
    return exitFailure;
}

// ---- status ----------------------------------------------------------------

int status(const std::wstring& configFile, bool watch, bool json) {
    switch (showStatus(configFile, watch, json, complain)) {
        case StatusOutcome::shown: return exitOk;
        case StatusOutcome::configRefused: return exitBridgeRefused;
        case StatusOutcome::failed: return exitFailure;
    }
    return exitFailure;
}

// ---- arguments -------------------------------------------------------------

int help() {
    std::string text = usageText;
    text += "\nexit status:\n";
    for (const auto& entry : exitStatuses)
        text += "  " + std::to_string(entry.status) + "  " + entry.meaning + "\n";
    text.pop_back();
    writeLine(text);
    return exitOk;
}

int usageError(const std::string& why) {
    complain(why + " (kvos --help shows the usage)");
    return exitUsage;
}

// What is wrong with the words of a `bridge` command line, which takes one
// file and no option but --check.
std::string bridgeUsageFault(const std::vector<std::wstring>& words, bool trace) {
    const std::string fault = "bridge takes one file, its configuration, and no option but --check; it was given ";
    if (trace) return fault + "the option --trace";
    if (words.empty()) return fault + "no file";
    std::string files;
    for (const auto& word : words) files += " " + quoted(utf16(word));
    return fault + std::to_string(words.size()) + " files:" + files;
}

// A name or title refused for `reason`, or nothing.
std::optional<int> refuseUnreachable(const char* what, const std::wstring& name, bool inMessages) {
    const auto reason = unreachable(utf16(name), inMessages);
    if (!reason) return std::nullopt;
    return usageError(std::string("the ") + what + " " + quoted(utf16(name)) + " " + *reason);
}

int run(int argc, wchar_t** argv) {
    if (argc < 2) return usageError("no command given");
    const std::wstring_view command = argv[1];
    if (command == L"--help" || command == L"-h" || command == L"help") return help();
    if (command == L"--version") {
        writeLine("kvos " KVOS_VERSION);
        return exitOk;
    }

    std::vector<std::wstring> words;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t literalFrom = none;  // the first word after "--"
    bool trace = false;
    bool echo = false;
    bool check = false;
    bool watch = false;
    bool json = false;
    for (int i = 2; i < argc; ++i) {
        const std::wstring_view argument = argv[i];
        if (literalFrom != none || !argument.starts_with(L"--"))
            words.emplace_back(argument);
        else if (argument == L"--")
            literalFrom = words.size();
        else if (argument == L"--help")
            return help();
        else if (command != L"send" && argument == L"--trace")
            trace = true;
        else if (command == L"listen" && argument == L"--echo")
            echo = true;
        else if (command == L"bridge" && argument == L"--check")
            check = true;
        else if (command == L"status" && argument == L"--watch")
            watch = true;
        else if (command == L"status" && argument == L"--json")
            json = true;
        else
            return usageError("unknown option " + toUtf8(utf16(argument)));
    }

    if (command == L"send") {
        if (words.size() < 2) return usageError("send needs a title and a text");
        if (const auto refused = refuseUnreachable("title", words[0], false)) return *refused;
        if (words.size() == 2 && words[1] == L"-" && literalFrom > 1) return send(words[0], standardInputText());
        std::u16string text;
        for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? u" " : u"") + utf16(words[i]);
        return send(words[0], text);
    }
    if (command == L"listen") {
        if (words.size() != 1) return usageError("listen needs one name");
        if (const auto refused = refuseUnreachable("name", words[0], true)) return *refused;
        return listen(words[0], trace, echo);
    }
    if (command == L"connect") {
        if (words.size() != 2) return usageError("connect needs a name and a title");
        if (const auto refused = refuseUnreachable("name", words[0], true)) return *refused;
        if (const auto refused = refuseUnreachable("title", words[1], true)) return *refused;
        return connect(words[0], words[1], trace);
    }
    if (command == L"bridge" && check && words.size() == 1 && !trace) return bridgeCheck(words[0]);
    if (command == L"status") {
        if (words.size() != 1 || trace || (watch && json))
            return usageError("status takes the file of a configuration, and --watch or --json");
        return status(words[0], watch, json);
    }
    if (command == L"bridge") {
        if (words.size() != 1 || trace) return usageError(bridgeUsageFault(words, trace));
        return bridge(words[0]);
    }
    if (command == L"protect-password") {
        if (words.size() != 1 || trace) return usageError("protect-password needs the file to write");
        return protectPassword(words[0], complain) ? exitOk : exitFailure;
    }
    return usageError("unknown command " + toUtf8(utf16(command)));
}

}  // namespace

}  // namespace kvos::cli

int wmain(int argc, wchar_t** argv) { return kvos::cli::run(argc, argv); }
