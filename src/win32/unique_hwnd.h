// A window that this code created and destroys when the owner goes. It must
// go on the thread that created the window, as DestroyWindow requires.
#pragma once

#include <utility>

#include "win32/windows_headers.h"

namespace kvos::win32 {

class unique_hwnd {
public:
    unique_hwnd() = default;
    explicit unique_hwnd(HWND window) noexcept : window_(window) {}
    ~unique_hwnd() { reset(); }
    unique_hwnd(unique_hwnd&& other) noexcept : window_(other.release()) {}
    unique_hwnd& operator=(unique_hwnd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_hwnd(const unique_hwnd&) = delete;
    unique_hwnd& operator=(const unique_hwnd&) = delete;

    HWND get() const noexcept { return window_; }
    explicit operator bool() const noexcept { return window_ != nullptr; }
    HWND release() noexcept { return std::exchange(window_, nullptr); }
    void reset(HWND window = nullptr) noexcept {
        const HWND old = std::exchange(window_, window);
        if (old) DestroyWindow(old);
    }

private:
    HWND window_ = nullptr;
};

}  // namespace kvos::win32
