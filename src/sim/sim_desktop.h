// An in-process desktop for running the core natively: windows with
// procedure chains, WM_COPYDATA delivery, ANSI code pages, manual timers,
// message boxes, a settable clock and an in-memory current directory.
//
// Every simulated thread runs on the one OS thread that drives the desktop;
// a message sent to another simulated thread's window is simply called.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kvos::sim {

enum class TimeFormat {
    h24,  // "09:05:07"
    h12,  // "9:05:07 AM"
};

// A window's own procedure; a window without one answers 0.
using HostProc = std::function<LResult(const WindowMessage&)>;

constexpr std::uint32_t WM_DESTROY_MESSAGE = 0x0002;
constexpr std::uint32_t WM_NCDESTROY_MESSAGE = 0x0082;

class SimThread;

namespace detail {
struct Window;
struct TimerSlot;
struct TimerList;
class TextCodec;
class CaseFolder;
}  // namespace detail

class SimDesktop {
public:
    // 1252 (single-byte) or 932 (double-byte); anything else throws
    // std::invalid_argument.
    explicit SimDesktop(int codePage = 1252);
    ~SimDesktop();
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

    SimThread& createThread(std::string name);
    int codePage() const;

    // Shared by all threads; 2024-01-05 09:05:07 and h24 until set.
    void setClock(const LocalTime& time);
    LocalTime clock() const;
    void setTimeFormat(TimeFormat format);
    std::u16string formatTime(const LocalTime& time) const;

    // The current directory: file name -> contents. Names compare as the
    // file system does, ignoring case; a file keeps the name it was created
    // with.
    const std::map<std::u16string, std::string>& files() const;
    // When false, appendToFile fails and writes nothing.
    void setFilesWritable(bool writable);

    // Top-level windows. Titles match ignoring case (Unicode-aware); among
    // equal titles the window created first wins; 0 when none matches.
    Hwnd findWindow(std::u16string_view title) const;
    bool hasTitle(Hwnd window, std::u16string_view title) const;
    std::u16string windowTitle(Hwnd window) const;
    bool isWindow(Hwnd window) const;
    // Passes WM_DESTROY then WM_NCDESTROY through the window's chain, then
    // the window and its hooks are gone. Handles are never reused. No-op
    // for a handle that is not a live window.
    void destroyWindow(Hwnd window);
    // A hung window times every delivery out without calling anything.
    // These two throw std::invalid_argument for a handle that is not a live
    // window.
    void setHung(Hwnd window, bool hung);
    void setTitle(Hwnd window, std::u16string title);
    // Handles issued from now on count up from `next` (skipping 0 and any
    // handle issued before), e.g. to get handles with the top bit set.
    void setNextHandle(Hwnd next);

    // Every WM_COPYDATA that reached a live, non-hung window, in order of
    // arrival. A WM_COPYDATA without an envelope is recorded as empty.
    struct Envelope {
        Hwnd destination = 0;
        Hwnd wParam = 0;
        std::uint64_t dwData = 0;
        std::string bytes;  // cbData bytes exactly as sent
    };
    const std::vector<Envelope>& deliveredCopyData() const;
    void clearDeliveredCopyData();

    // A raw sender, for peers that break the rules: passes any message
    // (lParam = copyData) through the window's chain. noSuchWindow and
    // timedOut as for sendCopyData.
    Delivery deliver(Hwnd destination, std::uint32_t message, std::uintptr_t wParam,
                     const CopyDataView* copyData);
    // Every answer given through answerSender, in order.
    const std::vector<LResult>& earlyAnswers() const { return earlyAnswers_; }
    // How often a hook was given back to a handle that is no live window.
    // Nothing happens then, but a caller that does it has lost track of
    // what it holds.
    int giveBacksToDeadWindows() const { return giveBacksToDeadWindows_; }

private:
    friend class SimThread;

    std::shared_ptr<detail::Window> liveWindow(Hwnd window) const;
    std::shared_ptr<detail::Window> requireLiveWindow(Hwnd window) const;
    Hwnd createWindow(SimThread& owner, std::u16string title, HostProc proc);
    Hwnd issueHandle();
    void recordCopyData(Hwnd destination, std::uintptr_t wParam, const CopyDataView* copyData);
    LResult passThroughChain(const std::shared_ptr<detail::Window>& window, const WindowMessage& message);
    Delivery deliverFrom(const SimThread* sender, Hwnd destination, std::uint32_t message, std::uintptr_t wParam,
                         const CopyDataView* copyData);
    bool answerSender(const SimThread& receiver, LResult answer);
    bool appendToFile(std::u16string_view fileName, std::string_view bytes);
    void releaseThreadStates();

    int codePage_;
    std::unique_ptr<detail::TextCodec> codec_;
    std::unique_ptr<detail::CaseFolder> caseFolder_;
    LocalTime clock_{2024, 1, 5, 9, 5, 7};
    TimeFormat timeFormat_ = TimeFormat::h24;
    std::map<std::u16string, std::string> files_;
    bool filesWritable_ = true;
    std::vector<std::shared_ptr<detail::Window>> windows_;  // live, in creation order
    std::set<Hwnd> issuedHandles_;
    Hwnd nextHandle_ = 0x00010010;
    std::uint64_t nextHookId_ = 1;
    std::vector<Envelope> deliveredCopyData_;
    // The deliveries under way, innermost last: who sent (null for a raw
    // sender, which stands for another program), and an answer given early.
    struct Answering {
        const SimThread* sender;
        const SimThread* receiver;
        bool answered = false;
        LResult answer = 0;
    };
    std::vector<Answering> answering_;
    std::vector<LResult> earlyAnswers_;
    int giveBacksToDeadWindows_ = 0;
    // Last, so threads (and the core state they hold) go before the rest.
    std::vector<std::unique_ptr<SimThread>> threads_;
};

// A timer that fires only when its thread's fireTimers is called.
class SimTimer final : public Timer {
public:
    ~SimTimer() override;
    SimTimer(const SimTimer&) = delete;
    SimTimer& operator=(const SimTimer&) = delete;

    void setEnabled(bool enabled) override;
    bool enabled() const override;
    std::chrono::milliseconds interval() const;

private:
    friend class SimThread;
    SimTimer(std::chrono::milliseconds interval, std::shared_ptr<detail::TimerSlot> slot,
             std::weak_ptr<detail::TimerList> list);

    std::chrono::milliseconds interval_;
    std::shared_ptr<detail::TimerSlot> slot_;
    std::weak_ptr<detail::TimerList> list_;  // may outlive the thread
};

class SimThread final : public Platform {
public:
    ~SimThread() override;
    SimThread(const SimThread&) = delete;
    SimThread& operator=(const SimThread&) = delete;

    const std::string& name() const;
    SimDesktop& desktop() const;

    Hwnd createWindow(std::u16string title, HostProc proc = {});
    // Replaces the window's own (innermost) procedure; throws
    // std::invalid_argument unless the window is a live one of this thread.
    void setWindowProc(Hwnd window, HostProc proc);
    bool isHooked(Hwnd window) const;

    // One look of the thread's message loop per tick, each 10 ms of the
    // thread's steady clock after the last: the clock advances, posted
    // callbacks run, then every enabled timer of this thread fires once, in
    // creation order. Callbacks may create, destroy, enable or disable timers
    // and fire ticks themselves; a timer destroyed during a round is not
    // fired later in that round, one created during a round first fires in
    // the next.
    void fireTimers(int ticks = 1);
    static constexpr std::chrono::milliseconds roundLength{10};
    std::size_t timerCount() const;

    // The loop taking posted callbacks only (no timer fires, the clock
    // stays), until none is left; returns how many ran.
    std::size_t pumpMessages();
    std::size_t postedCount() const { return posted_.size(); }
    // When false, postToThread refuses (a full message queue).
    void setAcceptPosts(bool accept) { acceptPosts_ = accept; }
    // The thread's steady clock, from 0; it also advances with each tick.
    void advanceClock(std::chrono::milliseconds elapsed);

    struct MessageBoxRecord {
        std::u16string text;
        std::u16string caption;
    };
    const std::vector<MessageBoxRecord>& messageBoxes() const;
    // Runs while each box is open (it may deliver messages and fire ticks);
    // the box is answered OK when it returns. Without a handler a box
    // closes at once.
    void onMessageBox(std::function<void(const MessageBoxRecord&)> whileOpen);

    // Platform
    std::shared_ptr<ModWM>& threadStateSlot() override;
    Hwnd findWindow(std::u16string_view title) override;
    bool hasTitle(Hwnd window, std::u16string_view title) override;
    std::u16string windowTitle(Hwnd window) override;
    Delivery sendCopyData(const CopyDataSend& send, std::chrono::milliseconds boundedWait) override;
    bool answerSender(LResult answer) override;
    bool hookWindow(Hwnd window, WindowHook& hook) override;
    void unhookWindow(Hwnd window, WindowHook& hook) override;
    void appendToAnsi(std::string& bytes, std::u16string_view text) override;
    void appendFromAnsi(std::u16string& text, std::string_view bytes) override;
    bool postToThread(std::function<void()> callback) override;
    std::chrono::milliseconds steadyClock() override;
    std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, bool enabled,
                                       std::function<void()> onTick) override;
    void messageBox(std::u16string_view text, std::u16string_view caption) override;
    LocalTime localTime() override;
    std::u16string formatTime(const LocalTime& time) override;
    bool appendToFile(std::u16string_view fileName, std::string_view bytes) override;

private:
    friend class SimDesktop;
    SimThread(SimDesktop& desktop, std::string name);
    void fireRound();

    SimDesktop& desktop_;
    std::string name_;
    std::shared_ptr<ModWM> state_;
    std::shared_ptr<detail::TimerList> timers_;
    std::vector<MessageBoxRecord> messageBoxes_;
    std::function<void(const MessageBoxRecord&)> whileBoxOpen_;
    std::deque<std::function<void()>> posted_;
    bool acceptPosts_ = true;
    std::chrono::milliseconds steadyClock_{0};
};

}  // namespace kvos::sim
