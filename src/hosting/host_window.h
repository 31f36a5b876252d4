// A top-level window of a program that hosts the control: it has a title,
// by which peers find it, and is never shown. A thread may hold any number.
#pragma once

#include <functional>
#include <string>

#include "winutil/resource.h"

namespace kvos::hosting {

class HostWindow {
public:
    // Told each message first; true when it took the message, which then
    // answers `result`. What it leaves goes to DefWindowProcW.
    using Handler = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)>;

    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // Creates the window titled `title` of the class `windowClass`, which is
    // registered on first use; false when either fails.
    bool create(const wchar_t* windowClass, const std::wstring& title, Handler handler = {});
    // Destroys the window; its handler is told nothing more.
    void destroy();

    HWND hwnd() const { return window_.get(); }
    // The handle as the control's init takes it.
    LONG number() const { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_.get())); }
    explicit operator bool() const { return static_cast<bool>(window_); }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    winutil::unique_hwnd window_;
    Handler handler_;
};

// A clause for the line that says a window could not be made: under Wine
// the usual cause is a prefix with no display for its graphics driver, and
// it says how to give the prefix the null driver, which needs none; nothing
// elsewhere.
std::string windowFailureHint();

}  // namespace kvos::hosting
