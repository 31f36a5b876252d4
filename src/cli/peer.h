// A window on the desktop with the control on it: the plumbing that every
// console program hosting the control needs. The window carries the
// control's messages and is never shown; COM, the control and its event
// sink live as long as the Peer; standard input (or a file) arrives as lines
// in order while the window's messages keep flowing.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "cli/event_sink.h"
#include "winutil/com_ptr.h"
#include "winutil/resource.h"

namespace kvos::cli {

using Clock = std::chrono::steady_clock;

// What one of the control's calls came back with: the call's own HRESULT
// and, when that succeeded, the result code it gave.
struct Answer {
    HRESULT hr = S_OK;
    LONG result = 0;
};

class Peer {
public:
    // The steps of start(), in order; a failed one is reported with its
    // HRESULT (none for the window).
    enum class Step { window, com, control, sink, init };
    struct StartFailure {
        Step step;
        HRESULT hr = S_OK;
    };

    // `windowClass` names the class registered for the peer's window.
    explicit Peer(const wchar_t* windowClass) : windowClass_(windowClass) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Creates the window titled `title`, starts COM, creates the control,
    // advises a sink that hands each event to `onEvent` (and what it cannot
    // decode to `onEventError`), and calls init with the title and window.
    std::optional<StartFailure> start(const std::wstring& title, EventSink::Handler onEvent,
                                      EventSink::ErrorHandler onEventError = {});

    // The window's handle as init takes it.
    LONG windowNumber() const;

    // ---- the control's calls -------------------------------------------
    // An optional text left out is passed as a null argument.
    Answer sendUnitData(const std::u16string& title, const std::u16string& text,
                        std::u16string* textAfter = nullptr);
    Answer openConnection(LONG ConId, const std::u16string& title, const std::optional<std::u16string>& text);
    Answer accept(LONG ConId, const std::optional<std::u16string>& text);
    Answer sendData(LONG ConId, const std::u16string& text);
    Answer closeConnection(LONG ConId, const std::optional<std::u16string>& text);
    HRESULT trace(bool on);
    HRESULT quit();

    // ---- input ---------------------------------------------------------
    // Reads standard input on a thread of its own; lines arrive through
    // takeLine() in order, and inputEnded() once it is over.
    void startInput();
    // Takes the lines of a file at once; false when it cannot be read.
    bool readInputFile(const std::wstring& path);
    std::optional<std::string> takeLine();
    bool inputEnded() const { return inputEnded_ && lines_.empty(); }

    // Ctrl+C, Ctrl+Break and closing the console stop the peer.
    void catchInterrupts();
    // Interrupted, WM_QUIT, or the window went.
    bool stopped() const { return stopped_; }

    // ---- the loop ------------------------------------------------------
    // Waits for messages (until `deadline` at most, and not while input
    // lines are waiting), then handles those that are there. Callers look
    // at the state after each call.
    void pump(std::optional<Clock::time_point> deadline = std::nullopt);
    // Keeps the messages flowing until `deadline`, or until the peer
    // stops; input lines wait.
    void pumpUntil(Clock::time_point deadline);

private:
    // The window (peer_window.cpp).
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool createWindow();
    void releaseInterrupts();
    // The control (peer.cpp, peer_calls.cpp).
    HRESULT advise(EventSink::Handler onEvent, EventSink::ErrorHandler onEventError);
    HRESULT init(const std::wstring& title);
    void shutDown();
    // The loop (peer_loop.cpp).
    void waitForMessages(std::optional<Clock::time_point> deadline);
    void dispatchMessages();

    const wchar_t* windowClass_;
    std::wstring title_;
    winutil::unique_hwnd window_;
    bool comInitialised_ = false;
    winutil::com_ptr<_uctrlKVOS> control_;
    winutil::com_ptr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    std::deque<std::string> lines_;
    bool inputEnded_ = false;
    bool stopped_ = false;
};

}  // namespace kvos::cli
