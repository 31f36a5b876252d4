// kvos: a command-line peer on the desktop, built on the control.
//
//   kvos send TITLE TEXT...              one unit of data to the window TITLE
//   kvos listen NAME [--trace] [--echo]  a window NAME that prints its events
//   kvos connect NAME TITLE [--trace]    a connection from NAME to TITLE that
//                                        carries standard input line by line
//
// usageText below is what `kvos --help` shows, exit statuses included.

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/event_sink.h"
#include "component/com_ptr.h"
#include "component/unique_bstr.h"
#include "connection/connection_state.h"
#include "control/result_codes.h"
#include "demo_host/console_text.h"
#include "demo_host/host_support.h"
#include "win32/unique_hwnd.h"

namespace kvos::cli {

namespace {

using com::com_ptr;
using com::unique_bstr;
using demo::fromUtf8;
using demo::hresultText;
using demo::InOutText;
using demo::LineSplitter;
using demo::u16;
using demo::quoted;
using demo::toUtf8;
using demo::writeLine;
using Clock = std::chrono::steady_clock;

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
    "  options: `kvos send TITLE -- --text` sends \"--text\".\n"
    "\n"
    "exit status:\n"
    "  0  done\n"
    "  1  usage error\n"
    "  2  no window has the title (result 101)\n"
    "  3  the receiving window refused the message or did not answer (result 999)\n"
    "  4  the receiver answered with a non-zero value of its own (send)\n"
    "  5  the connection was not made, or closed early, or its close was not confirmed in time\n"
    "  6  the control could not be created, or a call failed in another way\n";

enum ExitStatus : int {
    exitOk = 0,
    exitUsage = 1,
    exitNoWindow = 2,
    exitRefused = 3,
    exitReceiverAnswer = 4,
    exitConnection = 5,
    exitFailure = 6,
};

constexpr std::chrono::seconds connectWait{10};
constexpr std::chrono::seconds closeWait{10};
// The connection this program opens; it has only one.
constexpr LONG connectionId = 1;

constexpr wchar_t windowClassName[] = L"kvos.CommandLine";
// Posted by the input reader: lParam is a std::string* with one line.
constexpr UINT WM_INPUT_LINE = WM_APP + 1;
constexpr UINT WM_INPUT_END = WM_APP + 2;
// Posted by the console's control handler (Ctrl+C, Ctrl+Break, close).
constexpr UINT WM_INTERRUPT = WM_APP + 3;

void complain(const std::string& message) {
    const std::string line = "kvos: " + message + "\n";
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error && error != INVALID_HANDLE_VALUE)
        WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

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

HWND interruptWindow = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
    if (!interruptWindow) return FALSE;
    PostMessageW(interruptWindow, WM_INTERRUPT, 0, 0);
    return TRUE;
}

// A window with the control on it, and the loop that keeps its messages
// flowing. The commands below drive it.
class Peer {
public:
    using EventHandler = std::function<void(const Event&)>;

    ~Peer() { shutDown(); }

    // Creates the window, the control and the sink, and calls init. On
    // failure says why and gives the exit status.
    std::optional<int> start(const std::wstring& title, EventHandler onEvent) {
        title_ = title;
        onEvent_ = std::move(onEvent);
        if (!createWindow()) {
            complain("cannot create a window titled " + quoted(u16(title)));
            return exitFailure;
        }
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(hr)) return failed("cannot start COM", hr);
        comInitialised_ = true;
        hr = CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS, control_.put_void());
        if (FAILED(hr)) return failed("cannot create the control (is kvos.ocx registered?)", hr);
        if (hr = advise(); FAILED(hr)) return failed("cannot advise the event sink", hr);
        InOutText name(u16(title));
        LONG hwnd = static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_.get()));
        if (hr = control_->init(name.argument(), &hwnd, nullptr); FAILED(hr)) return failed("init failed", hr);
        return std::nullopt;
    }

    _uctrlKVOS& control() { return *control_; }

    bool trace() {
        VARIANT_BOOL on = VARIANT_TRUE;
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = control_->Trace(&on, &result);
        VariantClear(&result);
        if (FAILED(hr)) complain("cannot switch the trace log on: " + hresultText(hr));
        return SUCCEEDED(hr);
    }

    // Reads standard input on a thread of its own; lines arrive through
    // takeLine() in order, and inputEnded() once it is over.
    void startInput() {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        const HWND window = window_.get();
        std::thread([input, window] {
            LineSplitter splitter;
            const auto post = [window](std::string line) {
                auto* owned = new std::string(std::move(line));
                if (!PostMessageW(window, WM_INPUT_LINE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
            };
            char buffer[4096];
            DWORD got = 0;
            while (input && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &got, nullptr) &&
                   got > 0)
                splitter.feed({buffer, got}, post);
            splitter.finish(post);
            PostMessageW(window, WM_INPUT_END, 0, 0);
        }).detach();
    }

    void catchInterrupts() {
        interruptWindow = window_.get();
        SetConsoleCtrlHandler(&onConsoleControl, TRUE);
    }

    std::optional<std::string> takeLine() {
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    bool inputEnded() const { return inputEnded_ && lines_.empty(); }
    // Ctrl+C, or the window went.
    bool stopped() const { return stopped_; }

    // Waits for messages (until `deadline` at most, and not while input
    // lines are waiting), then handles those that are there. Callers look
    // at the state after each call.
    void pump(std::optional<Clock::time_point> deadline = std::nullopt) {
        if (lines_.empty()) {
            DWORD wait = INFINITE;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
            }
            MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                stopped_ = true;
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    void quit() {
        if (control_ && !quitDone_) control_->quit();
        quitDone_ = true;
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* peer = reinterpret_cast<Peer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_INPUT_LINE: {
                std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
                if (peer) peer->lines_.push_back(std::move(*line));
                return 0;
            }
            case WM_INPUT_END:
                if (peer) peer->inputEnded_ = true;
                return 0;
            case WM_INTERRUPT:
            case WM_DESTROY:
                if (peer) peer->stopped_ = true;
                return 0;
            default: return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    bool createWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = windowClassName;
        if (!RegisterClassExW(&windowClass)) return false;
        // Never shown: the window is there to carry the control's messages.
        window_.reset(CreateWindowExW(0, windowClassName, title_.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                      CW_USEDEFAULT, 320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), this));
        return static_cast<bool>(window_);
    }

    HRESULT advise() {
        const auto container = control_.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
        if (!container) return E_NOINTERFACE;
        HRESULT hr = container->FindConnectionPoint(DIID___uctrlKVOS, point_.put());
        if (FAILED(hr)) return hr;
        const auto sink = com_ptr<EventSink>::adopt(new EventSink([this](const Event& event) {
            if (onEvent_) onEvent_(event);
        }));
        hr = point_->Advise(sink.get(), &cookie_);
        if (FAILED(hr)) point_.reset();
        return hr;
    }

    int failed(const std::string& what, HRESULT hr) {
        complain(what + ": " + hresultText(hr));
        return exitFailure;
    }

    void shutDown() {
        if (interruptWindow == window_.get()) {
            SetConsoleCtrlHandler(&onConsoleControl, FALSE);
            interruptWindow = nullptr;
        }
        if (point_ && cookie_) point_->Unadvise(cookie_);
        point_.reset();
        control_.reset();
        window_.reset();
        if (comInitialised_) CoUninitialize();
        comInitialised_ = false;
    }

    std::wstring title_;
    EventHandler onEvent_;
    win32::unique_hwnd window_;
    bool comInitialised_ = false;
    com_ptr<_uctrlKVOS> control_;
    com_ptr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    std::deque<std::string> lines_;
    bool inputEnded_ = false;
    bool stopped_ = false;
    bool quitDone_ = false;
};

// ---- send ------------------------------------------------------------------

int send(const std::wstring& title, const std::u16string& text) {
    Peer peer;
    const std::wstring own = L"kvos-send-" + std::to_wstring(GetCurrentProcessId());
    if (const auto status = peer.start(own, {})) return *status;
    unique_bstr sendTo(u16(title));
    InOutText data(text);
    LONG result = 0;
    const HRESULT hr = peer.control().sendUnitData(sendTo.get(), data.argument(), &result);
    peer.quit();
    if (FAILED(hr)) {
        complain("sendUnitData failed: " + hresultText(hr));
        return exitFailure;
    }
    if (result == resOk) return exitOk;
    if (result == resNoDestination || result == resRejected) {
        const Failure failure = failureOf("sendUnitData", u16(title), result);
        complain(failure.message);
        return failure.status;
    }
    // Any other value is what the receiver's own handler answered.
    complain("the receiver answered " + std::to_string(result));
    return exitReceiverAnswer;
}

// ---- listen ----------------------------------------------------------------

int listen(const std::wstring& name, bool trace, bool echo) {
    Peer peer;
    // Data to send back, kept for the loop: the sender is still inside its
    // own call while the event runs.
    std::deque<std::pair<LONG, std::u16string>> echoes;
    const auto onEvent = [&](const Event& event) {
        writeLine(eventLine(event));
        if (event.kind == EventKind::connectionRequest) {
            LONG id = event.ConId;
            LONG result = 0;
            const HRESULT hr = peer.control().Accept(&id, nullptr, &result);
            if (FAILED(hr) || result != resOk)
                complain("Accept(" + std::to_string(event.ConId) + ") answered " +
                         (FAILED(hr) ? hresultText(hr) : std::to_string(result)));
        } else if (echo && event.kind == EventKind::dataArrival) {
            echoes.emplace_back(event.ConId, event.data);
        }
    };
    if (const auto status = peer.start(name, onEvent)) return *status;
    if (trace && !peer.trace()) return exitFailure;
    peer.catchInterrupts();
    peer.startInput();
    complain("listening as " + quoted(u16(name)));
    while (!peer.stopped() && !peer.inputEnded()) {
        peer.pump();
        // Input to a listener means nothing; only its end counts.
        while (peer.takeLine()) {
        }
        while (!echoes.empty()) {
            auto [id, text] = std::move(echoes.front());
            echoes.pop_front();
            InOutText data(text);
            LONG result = 0;
            const HRESULT hr = peer.control().sendData(&id, data.argument(), &result);
            if (FAILED(hr) || result != resOk)
                complain("echo on connection " + std::to_string(id) + " answered " +
                         (FAILED(hr) ? hresultText(hr) : std::to_string(result)));
        }
    }
    peer.quit();
    return exitOk;
}

// ---- connect ---------------------------------------------------------------

int connect(const std::wstring& name, const std::wstring& title, bool trace) {
    Peer peer;
    bool connected = false;
    bool closed = false;
    LONG closeReason = 0;
    const auto onEvent = [&](const Event& event) {
        writeLine(eventLine(event));
        if (event.ConId != connectionId) return;
        if (event.kind == EventKind::connected) connected = true;
        if (event.kind == EventKind::connectionClosed) {
            closed = true;
            closeReason = event.Reason;
        }
    };
    if (const auto status = peer.start(name, onEvent)) return *status;
    if (trace && !peer.trace()) return exitFailure;
    peer.catchInterrupts();

    unique_bstr destination(u16(title));
    LONG result = 0;
    HRESULT hr = peer.control().openConnection(connectionId, destination.get(), nullptr, &result);
    if (FAILED(hr)) {
        complain("openConnection failed: " + hresultText(hr));
        return exitFailure;
    }
    if (result != resOk) {
        const Failure failure = failureOf("openConnection", u16(title), result);
        complain(failure.message);
        peer.quit();
        return failure.status;
    }
    const auto connectDeadline = Clock::now() + connectWait;
    while (!connected && !closed && !peer.stopped() && Clock::now() < connectDeadline) peer.pump(connectDeadline);
    if (!connected) {
        complain(closed ? "the connection to " + quoted(u16(title)) + " was closed before it was made"
                        : "no connection to " + quoted(u16(title)) + " within " +
                              std::to_string(connectWait.count()) + " s");
        peer.quit();
        return exitConnection;
    }

    peer.startInput();
    int status = exitOk;
    while (!closed && !peer.stopped() && !peer.inputEnded()) {
        peer.pump();
        while (const auto line = peer.takeLine()) {
            LONG id = connectionId;
            InOutText data(fromUtf8(*line));
            hr = peer.control().sendData(&id, data.argument(), &result);
            if (FAILED(hr) || result != resOk) {
                complain("sendData answered " + (FAILED(hr) ? hresultText(hr) : std::to_string(result)));
                status = exitFailure;
            }
            if (closed) break;
        }
    }
    if (closed) {
        complain(closeReason == reasonHeartBeatLost ? "the connection was lost: nothing arrived from the other side"
                                                    : "the connection was closed by the other side");
        peer.quit();
        return exitConnection;
    }

    hr = peer.control().closeConnection(connectionId, nullptr, &result);
    if (FAILED(hr) || result != resOk) {
        complain("closeConnection answered " + (FAILED(hr) ? hresultText(hr) : std::to_string(result)));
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
            return usageError("unknown option " + toUtf8(u16(argument)));
    }

    if (command == L"send") {
        if (words.size() < 2) return usageError("send needs a title and a text");
        std::u16string text;
        for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? u" " : u"") + u16(words[i]);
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
    return usageError("unknown command " + toUtf8(u16(command)));
}

}  // namespace

}  // namespace kvos::cli

int wmain(int argc, wchar_t** argv) { return kvos::cli::run(argc, argv); }
