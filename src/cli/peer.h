// A console program's host of the control: the window, COM, the control and
// its event sink (a ControlHost) live as long as the Peer; standard input (or
// a file) arrives as lines in order while the window's messages keep
// flowing; an interrupt or the window's end stops it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "hosting/control_host.h"
#include "hosting/message_loop.h"

namespace kvos::cli {

using Clock = hosting::Clock;
using hosting::EventSink;

// What one of the control's calls came back with: the call's own HRESULT
// and, when that succeeded, the result code it gave.
struct Answer {
    HRESULT hr = S_OK;
    LONG result = 0;
};

class Peer {
public:
    using Step = hosting::ControlHost::Step;
    using StartFailure = hosting::ControlHost::StartFailure;

    // `windowClass` names the class registered for the peer's window.
    explicit Peer(const wchar_t* windowClass) : host_(windowClass) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Creates the window titled `title`, starts COM, creates the control,
    // advises a sink that hands each event to `onEvent` (and what it cannot
    // decode to `onEventError`), and calls init with the title and window.
    std::optional<StartFailure> start(const std::wstring& title, EventSink::Handler onEvent,
                                      EventSink::ErrorHandler onEventError = {});

    // The window's handle as init takes it.
    LONG windowNumber() const { return host_.windowNumber(); }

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
    bool stopped() const { return loop_.stopped(); }

    // ---- the loop ------------------------------------------------------
    // Waits for messages (until `deadline` at most, and not while input
    // lines are waiting), then handles those that are there. Callers look
    // at the state after each call.
    void pump(std::optional<Clock::time_point> deadline = std::nullopt);
    // Keeps the messages flowing until `deadline`, or until the peer
    // stops; input lines wait.
    void pumpUntil(Clock::time_point deadline);

private:
    // The window's own messages (peer_window.cpp).
    bool onWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    void releaseInterrupts();
    // The control (peer.cpp, peer_calls.cpp).
    _uctrlKVOS* control() const { return host_.control(); }
    HWND hwnd() const { return host_.window().hwnd(); }
    void shutDown();

    hosting::ControlHost host_;
    hosting::MessageLoop loop_;
    std::deque<std::string> lines_;
    bool inputEnded_ = false;
};

}  // namespace kvos::cli
