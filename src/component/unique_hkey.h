// An open registry key, closed when its owner goes.
#pragma once

#include <utility>

#include "component/com_headers.h"

namespace kvos::com {

// Sole owner of its handle: a move leaves the source null, so two owners do not close the same
// key.
class unique_hkey {
public:
    unique_hkey() noexcept = default;
    explicit unique_hkey(HKEY key) noexcept : key_(key) {}
    unique_hkey(unique_hkey&& other) noexcept : key_(other.release()) {}
    unique_hkey& operator=(unique_hkey&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_hkey(const unique_hkey&) = delete;
    unique_hkey& operator=(const unique_hkey&) = delete;
    ~unique_hkey() { reset(); }

    HKEY get() const noexcept { return key_; }
    explicit operator bool() const noexcept { return key_ != nullptr; }
    // Closes the current key first, so one object can serve several opens in a row without leaking
    // a handle.
    HKEY* put() noexcept {
        reset();
        return &key_;
    }
    HKEY release() noexcept { return std::exchange(key_, nullptr); }
    // The new handle is in place before the old one is closed; null is not passed to RegCloseKey.
    void reset(HKEY key = nullptr) noexcept {
        if (HKEY old = std::exchange(key_, key)) RegCloseKey(old);
    }

private:
    HKEY key_ = nullptr;
};

}  // namespace kvos::com
