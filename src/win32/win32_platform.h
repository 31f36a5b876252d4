// The core's platform on real Windows: one object per thread, on every fiber
// of it, living as long as the thread. A thread state that a control the
// host never released keeps past the thread's end keeps this object too,
// emptied of everything the thread had.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "winutil/windows_headers.h"

namespace kvos::win32 {

class TimerWindow;
struct OutgoingCopyData;
struct Received;

class Win32Platform final : public Platform {
public:
    static Win32Platform& forCurrentThread();

    // What this process keeps of sends that gave up waiting on its own
    // windows, for receivers that may still be reading them.
    struct KeptPayloads {
        std::size_t sends = 0;
        std::size_t bytes = 0;
    };
    static KeptPayloads keptPayloads();

    ~Win32Platform() override;
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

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
    Win32Platform() = default;
    // The calling thread's platform, or null: one is never made here.
    static Win32Platform* ofCurrentThread();
    // Called by the loader for every thread that ends.
    static void NTAPI atThreadEvent(PVOID module, DWORD reason, PVOID reserved);
    static PIMAGE_TLS_CALLBACK threadCallback;
    void threadEnded();
    void giveBackAtThreadEnd();
    // A window taken over: its procedure replaced by ours, which chains to
    // the one below. No hook: given back while another procedure was on top.
    struct TakeOver {
        HWND hwnd;
        WNDPROC below;
        WindowHook* hook;
        bool unicode;
    };
    TakeOver* takeOverOf(HWND hwnd);
    void forgetTakeOver(HWND hwnd);
    bool stillInTheChain(const TakeOver& held);
    static LRESULT CALLBACK takenOverProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT takenOver(const TakeOver& held, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT dispatch(Received& received, WindowHook* hook);

    // Reused envelopes and payload buffers: a send allocates nothing once
    // they have grown.
    std::unique_ptr<OutgoingCopyData> takeOutgoing();
    void returnOutgoing(std::unique_ptr<OutgoingCopyData> outgoing);
    void keepIfStillReadable(std::unique_ptr<OutgoingCopyData> outgoing, HWND destination,
                             std::chrono::steady_clock::duration waited, std::chrono::milliseconds timeout);

    // Declared first so that it goes last: the thread state may still
    // destroy timers as it goes.
    std::shared_ptr<TimerWindow> timers_;
    std::shared_ptr<ModWM> state_;
    std::vector<std::unique_ptr<OutgoingCopyData>> outgoing_;
    std::vector<TakeOver> takeOvers_;
    // The WM_COPYDATA envelopes our procedure is inside on this thread,
    // innermost last: a send that gave up on one of them may still be read.
    std::vector<LPARAM> copyDataInside_;
    // Calls of our procedure under way, and sends of ours to windows this
    // thread took over (called directly, not sent from another thread).
    int procedureDepth_ = 0;
    int sendsToOwnWindows_ = 0;
};

}  // namespace kvos::win32
