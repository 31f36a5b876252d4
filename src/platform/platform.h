// The services the portable core needs from the window system and the host
// environment. One Platform object stands for one thread: the Win32 layer
// gives every real thread its own, the simulated desktop gives one to each
// simulated thread. Everything here is called on that thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvos {

// A window handle as the protocol carries it: a signed 32-bit value (window
// handles fit in 32 bits on 32- and 64-bit Windows alike).
using Hwnd = std::int32_t;

// A window procedure's answer.
using LResult = std::intptr_t;

constexpr std::uint32_t WM_COPYDATA_MESSAGE = 74;

// The sender's envelope of a WM_COPYDATA, valid only while the receiving
// window procedure runs. `dwData` is as wide as the platform makes it, so a
// value outside 0..255 reaches the core unchanged.
struct CopyDataView {
    std::uint64_t dwData = 0;
    std::uint32_t cbData = 0;
    const void* lpData = nullptr;
};

// A message as it reaches a taken-over window.
struct WindowMessage {
    Hwnd hwnd = 0;
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    // Set by the platform for WM_COPYDATA: the envelope that lParam points to.
    const CopyDataView* copyData = nullptr;
};

// Calls the window's previous procedure with the message as received.
using PassOn = std::function<LResult()>;

// What the core installs on a window it takes over.
class WindowHook {
public:
    virtual ~WindowHook() = default;
    virtual LResult windowProc(const WindowMessage& message, const PassOn& passOn) = 0;
};

enum class DeliveryOutcome {
    answered,      // the receiving window procedure returned `answer`
    noSuchWindow,  // the handle does not denote a window (any more)
    timedOut,      // no answer within the bounded wait (a hung receiver)
};

struct Delivery {
    DeliveryOutcome outcome = DeliveryOutcome::noSuchWindow;
    LResult answer = 0;
};

// An outgoing WM_COPYDATA; the platform builds the COPYDATASTRUCT itself.
struct CopyDataSend {
    Hwnd destination = 0;
    Hwnd wParam = 0;          // the sender's host window, 0 before init
    std::uint32_t dwData = 0;
    std::string_view payload; // ANSI bytes including the terminating zero
};

// A repeating timer on the owning thread. Created enabled or not as asked;
// its callback runs on the thread that created it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool enabled() const = 0;
};

struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
};

class ModWM;

class Platform {
public:
    virtual ~Platform() = default;

    // The thread's one shared state of the core; the core fills the slot on
    // first use and the platform keeps it for as long as the thread lives.
    virtual std::shared_ptr<ModWM>& threadStateSlot() = 0;

    // Window messaging.
    virtual Hwnd findWindow(std::u16string_view title) = 0;
    // Whether the window exists and findWindow's comparison would match its
    // title; cheaper than finding the window again.
    virtual bool hasTitle(Hwnd window, std::u16string_view title) = 0;
    // The window's title as the window system keeps it, without asking the
    // window (so a hung one cannot stall the caller); empty for a handle
    // that denotes no window.
    virtual std::u16string windowTitle(Hwnd window) = 0;
    virtual Delivery sendCopyData(const CopyDataSend& send, std::chrono::milliseconds boundedWait) = 0;
    // Inside a hook's windowProc: answers the message's sender now when it
    // is another thread that still waits, so that it goes on while this
    // thread finishes the message; what the procedure then returns answers
    // no one. False, with nothing done, when the message came from this
    // thread or has been answered.
    virtual bool answerSender(LResult answer) = 0;
    // Takes the window's procedure over; false when the window refuses it.
    virtual bool hookWindow(Hwnd window, WindowHook& hook) = 0;
    virtual void unhookWindow(Hwnd window, WindowHook& hook) = 0;

    // Text in the machine's ANSI code page; characters the page lacks become
    // its substitute ("?"), as Windows does.
    // The append forms let a caller convert into storage it already has.
    virtual void appendToAnsi(std::string& bytes, std::u16string_view text) = 0;
    virtual void appendFromAnsi(std::u16string& text, std::string_view bytes) = 0;
    std::string toAnsi(std::u16string_view text) {
        std::string bytes;
        appendToAnsi(bytes, text);
        return bytes;
    }
    std::u16string fromAnsi(std::string_view bytes) {
        std::u16string text;
        appendFromAnsi(text, bytes);
        return text;
    }

    // Host environment.
    // Runs `callback` once on this thread when its message loop next takes
    // messages, never inside this call; posted callbacks run in the order
    // posted, before the thread's timers fire. False, with the callback
    // dropped, when it cannot be posted.
    virtual bool postToThread(std::function<void()> callback) = 0;
    // Milliseconds on a clock that never goes back; not the time of day.
    virtual std::chrono::milliseconds steadyClock() = 0;
    virtual std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, bool enabled,
                                               std::function<void()> onTick) = 0;
    // A modal box with one OK button and no icon; returns once it is closed.
    virtual void messageBox(std::u16string_view text, std::u16string_view caption) = 0;
    virtual LocalTime localTime() = 0;
    // The time of day in the user's standard time format.
    virtual std::u16string formatTime(const LocalTime& time) = 0;
    // Appends bytes to the named file in the current directory, creating it;
    // false when the file cannot be opened or written.
    virtual bool appendToFile(std::u16string_view fileName, std::string_view bytes) = 0;
};

}  // namespace kvos
