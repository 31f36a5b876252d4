// The core's platform on real Windows: one object per thread, living as long
// as the thread. Controls and the thread state the core keeps in the slot
// must be gone before the thread ends; they refer to this object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace kvos::win32 {

class TimerWindow;

class Win32Platform final : public Platform {
public:
    static Win32Platform& forCurrentThread();

    ~Win32Platform() override;
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    std::shared_ptr<ModWM>& threadStateSlot() override;

    Hwnd findWindow(std::u16string_view title) override;
    Delivery sendCopyData(const CopyDataSend& send, std::chrono::milliseconds boundedWait) override;
    bool hookWindow(Hwnd window, WindowHook& hook) override;
    void unhookWindow(Hwnd window, WindowHook& hook) override;

    std::string toAnsi(std::u16string_view text) override;
    std::u16string fromAnsi(std::string_view bytes) override;

    std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, bool enabled,
                                       std::function<void()> onTick) override;
    void messageBox(std::u16string_view text, std::u16string_view caption) override;
    LocalTime localTime() override;
    std::u16string formatTime(const LocalTime& time) override;
    bool appendToFile(std::u16string_view fileName, std::string_view bytes) override;

private:
    Win32Platform() = default;

    // Declared first so that it goes last: the thread state may still
    // destroy timers as it goes.
    std::shared_ptr<TimerWindow> timers_;
    std::shared_ptr<ModWM> state_;
    // The window procedure as it stood once a hook took the window over.
    std::map<std::pair<Hwnd, const WindowHook*>, std::intptr_t> procedureAfterHook_;
};

}  // namespace kvos::win32
