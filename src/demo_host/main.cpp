// kvos-demo: a small host of the control, driven by a script.
//
//   kvos-demo.exe TITLE [--trace] [--accept-all] [--script FILE]
//
// Creates a top-level window titled TITLE, creates the control through COM,
// advises a sink that prints the events, calls init with the title and the
// window, and then follows the script (host_script.h) from standard input or
// FILE while it keeps the window's messages flowing. Every call prints one
// line with its result and every event one line; once the control is ready
// the line "ready HWND" gives the window's handle. --accept-all accepts each
// connection request from inside its event. The program ends at "exit" or at
// the end of the script, with exit code 0.

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/com_ptr.h"
#include "component/unique_bstr.h"
#include "demo_host/console_text.h"
#include "demo_host/event_printer.h"
#include "demo_host/host_script.h"
#include "demo_host/host_support.h"
#include "win32/unique_handle.h"
#include "win32/unique_hwnd.h"

namespace kvos::demo {

namespace {

using com::com_ptr;
using com::unique_bstr;
using Clock = std::chrono::steady_clock;

constexpr wchar_t windowClassName[] = L"kvos.DemoHost";
// Posted to the host window by the input reader: lParam is a std::string*
// with one line, which the window takes over.
constexpr UINT WM_SCRIPT_LINE = WM_APP + 1;
// Posted once the input has ended.
constexpr UINT WM_SCRIPT_END = WM_APP + 2;

struct Options {
    std::wstring title;
    bool trace = false;
    bool acceptAll = false;
    std::optional<std::wstring> scriptFile;
};

// Gives nothing, and so the usage text, when the title is missing, a second one appears, an option
// is unknown or --script comes last with no file after it. A title that starts with "--" is taken
// for an option and refused.
std::optional<Options> parseArguments(int argc, wchar_t** argv) {
    Options options;
    bool haveTitle = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view argument = argv[i];
        if (argument == L"--trace") {
            options.trace = true;
        } else if (argument == L"--accept-all") {
            options.acceptAll = true;
        } else if (argument == L"--script" && i + 1 < argc) {
            // Steps over the file name, so that the next round does not take it for a title.
            options.scriptFile = argv[++i];
        } else if (!argument.starts_with(L"--") && !haveTitle) {
            options.title = argument;
            haveTitle = true;
        } else {
            return std::nullopt;
        }
    }
    if (!haveTitle) return std::nullopt;
    return options;
}

// "-> 0" for a call that answered, "-> error 0x800A0005" for one that failed.
std::string resultText(HRESULT hr, LONG result) {
    return SUCCEEDED(hr) ? std::to_string(result) : hresultText(hr);
}
std::string resultText(HRESULT hr) { return SUCCEEDED(hr) ? "ok" : hresultText(hr); }

// ", \"text\"" for a text that was given, nothing for one left out.
std::string optionalShown(const std::optional<std::u16string>& text) {
    return text ? ", " + quoted(*text) : std::string();
}

// Holds the window, the control and the script's state, all used on one thread. The input reader
// is the exception: it touches no member and reaches the host by posted messages alone, which is
// why the queue and the flags need no lock.
class Host {
public:
    explicit Host(Options options) : options_(std::move(options)) {}

    // The order matters: init needs the window's handle, the sink is advised before init so that
    // no event is missed, and input starts after "ready", so no command runs against a control
    // that is not set up.
    int run() {
        if (!createWindow()) return fail("cannot create the host window");
        if (const HRESULT hr = createControl(); FAILED(hr)) return fail("cannot create the control: " + hresultText(hr));
        if (const HRESULT hr = adviseSink(); FAILED(hr)) return fail("cannot advise the event sink: " + hresultText(hr));
        if (!initControl()) return 1;
        if (options_.trace) trace(true);
        writeLine("ready " + std::to_string(hwndValue()));
        if (!startInput()) return fail("cannot read the script");
        loop();
        shutDown();
        return 0;
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // CreateWindowExW passes the Host as its last argument, and this is where it is stored
        // with the window. Some messages arrive before this one and find a null host, hence the
        // checks below. The message still goes on to DefWindowProcW, whose answer lets the
        // creation continue.
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* host = reinterpret_cast<Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_SCRIPT_LINE: {
                // Takes ownership first, so the line is freed whatever happens next. It is only
                // queued: this procedure can run while a control call pumps messages, and
                // executing here would start a command inside that call.
                std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
                if (host) host->pending_.push_back(std::move(*line));
                return 0;
            }
            case WM_SCRIPT_END:
                // Posted by the same thread after its last line, so all the lines are already
                // queued when this is set.
                if (host) host->inputEnded_ = true;
                return 0;
            case WM_DESTROY:
                // Whoever closed the window ended the program.
                if (host) host->finished_ = true;
                return 0;
            default: return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    // Can be called at any stage of run, because shutDown copes with parts that were not created
    // yet.
    int fail(const std::string& why) {
        writeLine("error: " + why);
        shutDown();
        return 1;
    }

    // Window handles carry 32 significant bits even in a 64-bit process, so the narrowing loses
    // nothing.
    LONG hwndValue() const { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_.get())); }

    bool createWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = windowClassName;
        if (!RegisterClassExW(&windowClass)) return false;
        // Without WS_VISIBLE the window starts hidden, yet it is a top-level window with a title
        // and receives messages.
        window_.reset(CreateWindowExW(0, windowClassName, options_.title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                      CW_USEDEFAULT, 320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), this));
        return static_cast<bool>(window_);
    }

    HRESULT createControl() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(hr)) return hr;
        // Set only after success, so that shutDown balances CoInitializeEx exactly once. S_FALSE
        // counts as success and needs the balance too.
        comInitialised_ = true;
        return CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS, control_.put_void());
    }

    HRESULT adviseSink() {
        const auto container = control_.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
        if (!container) return E_NOINTERFACE;
        HRESULT hr = container->FindConnectionPoint(DIID___uctrlKVOS, point_.put());
        if (FAILED(hr)) return hr;
        EventPrinter::RequestHandler onRequest;
        // The handler keeps a bare pointer to this Host, so the sink must not fire once the Host
        // is gone; shutDown unadvises for that reason.
        if (options_.acceptAll) onRequest = [this](LONG ConId) { accept(ConId, std::nullopt); };
        // The local reference ends with this method; after a successful Advise the connection
        // point's own reference keeps the sink alive.
        const auto sink = com_ptr<EventPrinter>::adopt(new EventPrinter(std::move(onRequest)));
        hr = point_->Advise(sink.get(), &cookie_);
        if (FAILED(hr)) point_.reset();
        return hr;
    }

    bool initControl() {
        InOutText name(u16(options_.title));
        LONG hwnd = hwndValue();
        const HRESULT hr = control_->init(name.argument(), &hwnd, nullptr);
        // Prints the title from the options and not from name, which the callee may have replaced.
        writeLine("init(" + quoted(u16(options_.title)) + ", " + std::to_string(hwndValue()) + ") -> " + resultText(hr));
        return SUCCEEDED(hr);
    }

    // ---- input ---------------------------------------------------------

    bool startInput() {
        if (options_.scriptFile) return readScriptFile(*options_.scriptFile);
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        const HWND window = window_.get();
        // A thread of its own: a pipe cannot be waited on, and reading must
        // not stop the window's messages. Lines reach the window in order.
        std::thread([input, window] {
            LineSplitter splitter;
            const auto post = [window](std::string line) {
                // The line crosses threads as a raw pointer in lParam. Once posted it belongs to
                // windowProc; if posting fails, for example because the window is gone, it is
                // deleted here.
                auto* owned = new std::string(std::move(line));
                if (!PostMessageW(window, WM_SCRIPT_LINE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
            };
            char buffer[4096];
            DWORD got = 0;
            // A closed pipe makes ReadFile fail and the end of a file gives zero bytes; both end
            // the loop. With no usable input handle the end marker is posted straight away.
            while (input && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &got, nullptr) &&
                   got > 0)
                splitter.feed({buffer, got}, post);
            // Hands over a last line that had no newline.
            splitter.finish(post);
            PostMessageW(window, WM_SCRIPT_END, 0, 0);
        }).detach();
        // The reader is detached because it can sit in ReadFile for as long as the pipe stays
        // open, and joining it would hold up "exit".
        return true;
    }

    // Reads the whole file into the queue before the loop starts. Setting inputEnded_ this early
    // cuts nothing off, since loop looks at it only when the queue is empty.
    bool readScriptFile(const std::wstring& path) {
        const win32::unique_handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        LineSplitter splitter;
        const auto keep = [this](std::string line) { pending_.push_back(std::move(line)); };
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) splitter.feed({buffer, got}, keep);
        splitter.finish(keep);
        inputEnded_ = true;
        return true;
    }

    // ---- the loop ------------------------------------------------------

    void loop() {
        // Each round pumps the messages, then honours a running wait, then executes at most one
        // line. Messages, and with them the control's timer and events, therefore get their turn
        // between any two commands.
        while (!finished_) {
            pumpMessages();
            if (finished_) break;
            if (waitUntil_) {
                const auto now = Clock::now();
                if (now < *waitUntil_) {
                    // Rounded up: with 0.4 ms left, rounding down would give a sleep of 0 and spin
                    // until the deadline. A message can end the sleep early, and the next round
                    // then works out the rest anew.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*waitUntil_ - now);
                    sleepUntilInput(static_cast<DWORD>(left.count()));
                    continue;
                }
                waitUntil_.reset();
            }
            if (!pending_.empty()) {
                // Taken off the queue before it runs, because a command can pump messages and
                // windowProc then appends to the same queue.
                const std::string line = std::move(pending_.front());
                pending_.pop_front();
                execute(line);
                continue;
            }
            // Reached only with the queue empty and no wait running, so a script that ends in a
            // wait still waits it out.
            if (inputEnded_) break;
            sleepUntilInput(INFINITE);
        }
    }

    void pumpMessages() {
        MSG msg;
        // No window filter, so messages for other windows of this thread are dispatched as well,
        // including those COM uses for the apartment.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                finished_ = true;
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    static void sleepUntilInput(DWORD milliseconds) {
        // MWMO_INPUTAVAILABLE makes the call return for messages that are already in the queue but
        // were seen before; without it they could lie there until new input came.
        MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }

    void execute(const std::string& line) {
        const std::u16string text = fromUtf8(line);
        const ParsedLine parsed = parseScriptLine(text);
        if (!parsed.error.empty()) {
            writeLine("error: " + parsed.error + ": " + quoted(text));
            return;
        }
        // Neither an error nor a command: the line asks for nothing and prints nothing.
        if (!parsed.command) return;
        const Command& command = *parsed.command;
        // send and data dereference the text, so the parser must have supplied it for them. The
        // other verbs pass the optional on, and an empty one reaches the control as a null
        // argument.
        switch (command.verb) {
            case Verb::send: sendUnitData(command.title, *command.text); break;
            case Verb::open: openConnection(command.id, command.title, command.text); break;
            case Verb::accept: accept(command.id, command.text); break;
            case Verb::data: sendData(command.id, *command.text); break;
            case Verb::close: closeConnection(command.id, command.text); break;
            case Verb::trace: trace(command.on); break;
            // Only sets the deadline; loop does the waiting, with messages still flowing.
            case Verb::wait: waitUntil_ = Clock::now() + std::chrono::milliseconds(command.milliseconds); break;
            case Verb::quit: quit(); break;
            case Verb::exit: finished_ = true; break;
        }
    }

    // ---- the control's methods -----------------------------------------

    void sendUnitData(const std::u16string& title, const std::u16string& text) {
        unique_bstr sendTo(title);
        // Built from a text that is present, so argument() is not null and can be dereferenced
        // after the call.
        InOutText data(text);
        LONG result = 0;
        const HRESULT hr = control_->sendUnitData(sendTo.get(), data.argument(), &result);
        // The control hands back the text as the code page carried it.
        const std::u16string_view sent = com::textOf(*data.argument());
        writeLine("sendUnitData(" + quoted(title) + ", " + quoted(text) + ") -> " + resultText(hr, result) +
                  (sent == text ? "" : "; data now " + quoted(sent)));
    }

    void openConnection(LONG ConId, const std::u16string& title, const std::optional<std::u16string>& text) {
        unique_bstr destination(title);
        InOutText data(text);
        LONG result = 0;
        const HRESULT hr = control_->openConnection(ConId, destination.get(), data.argument(), &result);
        writeLine("openConnection(" + std::to_string(ConId) + ", " + quoted(title) + optionalShown(text) + ") -> " +
                  resultText(hr, result));
    }

    // Called by the script and, with --accept-all, by the sink's handler. In the second case it
    // runs inside the ConnectionRequest event, right after that event's line.
    void accept(LONG ConId, const std::optional<std::u16string>& text) {
        InOutText data(text);
        // The method takes the id by pointer, so it gets a copy and the report shows the id that
        // was asked for.
        LONG id = ConId;
        LONG result = 0;
        const HRESULT hr = control_->Accept(&id, data.argument(), &result);
        writeLine("Accept(" + std::to_string(ConId) + optionalShown(text) + ") -> " + resultText(hr, result));
    }

    void sendData(LONG ConId, const std::u16string& text) {
        InOutText data(text);
        LONG id = ConId;
        LONG result = 0;
        const HRESULT hr = control_->sendData(&id, data.argument(), &result);
        writeLine("sendData(" + std::to_string(ConId) + ", " + quoted(text) + ") -> " + resultText(hr, result));
    }

    void closeConnection(LONG ConId, const std::optional<std::u16string>& text) {
        InOutText data(text);
        LONG result = 0;
        const HRESULT hr = control_->closeConnection(ConId, data.argument(), &result);
        writeLine("closeConnection(" + std::to_string(ConId) + optionalShown(text) + ") -> " + resultText(hr, result));
    }

    void trace(bool on) {
        // VARIANT_TRUE is -1, not 1, so the bool is mapped and not cast.
        VARIANT_BOOL traceOn = on ? VARIANT_TRUE : VARIANT_FALSE;
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = control_->Trace(&traceOn, &result);
        VariantClear(&result);
        writeLine(std::string("Trace(") + (on ? "True" : "False") + ") -> " + resultText(hr));
    }

    // Calls the control's quit and no more: the loop goes on and later lines still run. Ending the
    // program is the work of "exit".
    void quit() { writeLine("quit() -> " + resultText(control_->quit())); }

    // Undoes the set-up in reverse: the sink is unadvised while its connection point is held, the
    // control is released before the window it was given, and CoUninitialize comes after the last
    // COM pointer is gone. Each step leaves its member empty, so the destructors find nothing left
    // to release.
    void shutDown() {
        if (point_ && cookie_) point_->Unadvise(cookie_);
        point_.reset();
        control_.reset();
        window_.reset();
        if (comInitialised_) CoUninitialize();
        comInitialised_ = false;
    }

    Options options_;
    win32::unique_hwnd window_;
    bool comInitialised_ = false;
    com_ptr<_uctrlKVOS> control_;
    com_ptr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    // Lines not yet executed, oldest first; filled by windowProc or readScriptFile and emptied by
    // loop.
    std::deque<std::string> pending_;
    bool inputEnded_ = false;
    bool finished_ = false;
    // Holds a value only while a wait is running; no line is executed until it is reset.
    std::optional<Clock::time_point> waitUntil_;
};

}  // namespace

}  // namespace kvos::demo

int wmain(int argc, wchar_t** argv) {
    auto options = kvos::demo::parseArguments(argc, argv);
    if (!options) {
        // Goes to stderr, which keeps standard output for the report lines. Exit code 2 sets wrong
        // arguments apart from the 1 of a failed start.
        std::fputs("usage: kvos-demo.exe TITLE [--trace] [--accept-all] [--script FILE]\n", stderr);
        return 2;
    }
    return kvos::demo::Host(std::move(*options)).run();
}
