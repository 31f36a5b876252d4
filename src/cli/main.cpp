// kvos: a command-line peer on the desktop, built on the control.
//
//   kvos send TITLE TEXT...              one unit of data to the window TITLE
//   kvos listen NAME [--trace] [--echo]  a window NAME that prints its events
//   kvos connect NAME TITLE [--trace]    a connection from NAME to TITLE that
//                                        carries standard input line by line
//
// usage() shows usageText and the table of exit statuses.

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/console_text.h"
#include "cli/peer.h"
#include "connection/connection_state.h"
#include "host/result_codes.h"

namespace kvos::cli {

namespace {

constexpr char usageText[] =
    "usage:\n"
    "  kvos send TITLE TEXT...\n"
    "      Sends TEXT (the words joined by blanks) as unit data to the window titled TITLE.\n"
    "  kvos listen NAME [--trace] [--echo]\n"
    "      Opens a window titled NAME, accepts every connection request and prints each\n"
    "      event as a line until standard input ends or Ctrl+C. --echo sends each piece\n"
    "      of data that arrives back on its connection.\n"
    "  kvos connect NAME TITLE [--trace]\n"
    "      Opens a window titled NAME and a connection to the window titled TITLE, sends\n"
    "      each line of standard input as data, prints what arrives, and closes the\n"
    "      connection at the end of the input.\n"
    "  --trace switches the control's trace log on. Arguments after -- are never\n"
    "  options: `kvos send TITLE -- --text` sends \"--text\".\n";

enum ExitStatus : int {
    exitOk = 0,
    exitUsage = 1,
    exitNoWindow = 2,
    exitRefused = 3,
    exitReceiverAnswer = 4,
    exitConnection = 5,
    exitFailure = 6,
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
    {exitConnection, "the connection was not made, or closed early, or its close was not confirmed in time"},
    {exitFailure, "the control could not be created, or a call failed in another way"},
};

constexpr std::chrono::seconds connectWait{10};
constexpr std::chrono::seconds closeWait{10};
// The connection this program opens; it has only one.
constexpr LONG connectionId = 1;

constexpr wchar_t windowClassName[] = L"kvos.CommandLine";

void complain(const std::string& message) { writeErrorLine("kvos: " + message); }

// The message and exit status for a result code of the control's table.
struct Failure {
    std::string message;
    int status;
};

Failure failureOf(const std::string& call, const std::u16string& title, LONG result) {
    switch (result) {
        case resNoDestination: return {"no window is titled " + quoted(title) + " (101)", exitNoWindow};
        case resRejected: return {"the receiving window refused the message (999)", exitRefused};
        default: break;
    }
    if (const auto* entry = findResultCode(result))
        return {call + " answered " + std::to_string(result) + ": " + std::string(entry->meaning), exitFailure};
    return {call + " answered " + std::to_string(result), exitFailure};
}

// "0" for a call that answered, "error 0x800A0005" for one that failed.
std::string answerText(const Answer& answer) {
    return FAILED(answer.hr) ? hresultText(answer.hr) : std::to_string(answer.result);
}
bool succeeded(const Answer& answer) { return SUCCEEDED(answer.hr) && answer.result == resOk; }

// One line per event: `DataArrival 7 "text"`.
std::string eventLine(const Event& event) {
    return std::string(eventName(event.id)) + " " + joinedArguments(event, " ");
}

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
        complain("cannot create a window titled " + quoted(utf16(title)));
        return exitFailure;
    }
    for (const auto& entry : stepTexts)
        if (entry.step == failure->step) complain(std::string(entry.what) + ": " + hresultText(failure->hr));
    return exitFailure;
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

// ---- listen ----------------------------------------------------------------

int listen(const std::wstring& name, bool trace, bool echo) {
    Peer peer(windowClassName);
    // Data to send back, kept for the loop: the sender is still inside its
    // own call while the event runs.
    std::deque<std::pair<LONG, std::u16string>> echoes;
    const auto onEvent = [&](const Event& event) {
        writeLine(eventLine(event));
        if (event.id == idConnectionRequest) {
            const Answer answer = peer.accept(event.ConId, std::nullopt);
            if (!succeeded(answer))
                complain("Accept(" + std::to_string(event.ConId) + ") answered " + answerText(answer));
        } else if (echo && event.id == idDataArrival) {
            echoes.emplace_back(event.ConId, event.data);
        }
    };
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
        while (!echoes.empty()) {
            const auto [id, text] = std::move(echoes.front());
            echoes.pop_front();
            const Answer answer = peer.sendData(id, text);
            if (!succeeded(answer))
                complain("echo on connection " + std::to_string(id) + " answered " + answerText(answer));
        }
    }
    peer.quit();
    return exitOk;
}

// ---- connect ---------------------------------------------------------------

int connect(const std::wstring& name, const std::wstring& title, bool trace) {
    Peer peer(windowClassName);
    bool connected = false;
    bool closed = false;
    LONG closeReason = 0;
    const auto onEvent = [&](const Event& event) {
        writeLine(eventLine(event));
        if (event.ConId != connectionId) return;
        if (event.id == idConnected) connected = true;
        if (event.id == idConnectionClosed) {
            closed = true;
            closeReason = event.Reason;
        }
    };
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
    while (!connected && !closed && !peer.stopped() && Clock::now() < connectDeadline) peer.pump(connectDeadline);
    if (!connected) {
        complain(closed ? "the connection to " + quoted(utf16(title)) + " was closed before it was made"
                        : "no connection to " + quoted(utf16(title)) + " within " +
                              std::to_string(connectWait.count()) + " s");
        peer.quit();
        return exitConnection;
    }

    peer.startInput();
    int status = exitOk;
    while (!closed && !peer.stopped() && !peer.inputEnded()) {
        peer.pump();
        while (const auto line = peer.takeLine()) {
            answer = peer.sendData(connectionId, fromUtf8(*line));
            if (!succeeded(answer)) {
                complain("sendData answered " + answerText(answer));
                status = exitFailure;
            }
            if (closed) break;
        }
    }
    if (closed) {
        complain(closeReason == reasonHeartBeatLost
                     ? "the connection was lost: the other side went away or stopped answering"
                     : "the connection was closed by the other side");
        peer.quit();
        return exitConnection;
    }

    answer = peer.closeConnection(connectionId, std::nullopt);
    if (!succeeded(answer)) {
        complain("closeConnection answered " + answerText(answer));
        peer.quit();
        return exitConnection;
    }
    const auto closeDeadline = Clock::now() + closeWait;
    while (!closed && Clock::now() < closeDeadline) peer.pump(closeDeadline);
    peer.quit();
    if (!closed) {
        complain("the close was not confirmed within " + std::to_string(closeWait.count()) + " s");
        return exitConnection;
    }
    return status;
}

// ---- arguments -------------------------------------------------------------

int usage() {
    std::fputs(usageText, stderr);
    std::fputs("\nexit status:\n", stderr);
    for (const auto& entry : exitStatuses) std::fprintf(stderr, "  %d  %s\n", entry.status, entry.meaning);
    return exitUsage;
}

int usageError(const std::string& why) {
    complain(why);
    return usage();
}

int run(int argc, wchar_t** argv) {
    if (argc < 2) return usage();
    const std::wstring_view command = argv[1];
    if (command == L"--help" || command == L"-h" || command == L"help") return usage();

    std::vector<std::wstring> words;
    bool trace = false;
    bool echo = false;
    bool options = true;  // until "--"
    for (int i = 2; i < argc; ++i) {
        const std::wstring_view argument = argv[i];
        if (!options || !argument.starts_with(L"--"))
            words.emplace_back(argument);
        else if (argument == L"--")
            options = false;
        else if (command != L"send" && argument == L"--trace")
            trace = true;
        else if (command == L"listen" && argument == L"--echo")
            echo = true;
        else
            return usageError("unknown option " + toUtf8(utf16(argument)));
    }

    if (command == L"send") {
        if (words.size() < 2) return usageError("send needs a title and a text");
        std::u16string text;
        for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? u" " : u"") + utf16(words[i]);
        return send(words[0], text);
    }
    if (command == L"listen") {
        if (words.size() != 1) return usageError("listen needs one name");
        return listen(words[0], trace, echo);
    }
    if (command == L"connect") {
        if (words.size() != 2) return usageError("connect needs a name and a title");
        return connect(words[0], words[1], trace);
    }
    return usageError("unknown command " + toUtf8(utf16(command)));
}

}  // namespace

}  // namespace kvos::cli

int wmain(int argc, wchar_t** argv) { return kvos::cli::run(argc, argv); }
