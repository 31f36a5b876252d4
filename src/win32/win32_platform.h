// The core's platform on real Windows: one object per thread, living as long
// as the thread. Controls and the thread state the core keeps in the slot
// must be gone before the thread ends; they refer to this object.
#pragma once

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

class Win32Platform final : public Platform {
public:
    static Win32Platform& forCurrentThread();

    ~Win32Platform() override;
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    std::shared_ptr<ModWM>& threadStateSlot() override;

    Hwnd findWindow(std::u16string_view title) override;
    bool hasTitle(Hwnd window, std::u16string_view title) override;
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
    static LRESULT CALLBACK takenOverProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT takenOver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    // Reused envelopes and payload buffers: a send allocates nothing once
    // they have grown.
    std::unique_ptr<OutgoingCopyData> takeOutgoing();
    void returnOutgoing(std::unique_ptr<OutgoingCopyData> outgoing);

    // Declared first so that it goes last: the thread state may still
    // destroy timers as it goes.
    std::shared_ptr<TimerWindow> timers_;
    std::shared_ptr<ModWM> state_;
    std::vector<std::unique_ptr<OutgoingCopyData>> outgoing_;
    std::vector<TakeOver> takeOvers_;
    // Calls of our procedure under way, and sends of ours to windows this
    // thread took over (called directly, not sent from another thread).
    int procedureDepth_ = 0;
    int sendsToOwnWindows_ = 0;
};

}  // namespace kvos::win32
