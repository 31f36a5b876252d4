// One owner for every kind of handle: unique_any<Resource> holds one value
// and closes it when the owner goes, the way Resource says. Each kind of
// handle is a one-line alias below.
#pragma once

#include <utility>

#include "winutil/com_headers.h"

namespace kvos::winutil {

// A handle that is a pointer, empty when null, closed by Close.
template <class T, auto Close>
struct pointer_resource {
    using type = T;
    static T empty() noexcept { return nullptr; }
    static bool valid(const T& value) noexcept { return value != nullptr; }
    static void close(T& value) noexcept { Close(value); }
};

// CreateFile reports failure as INVALID_HANDLE_VALUE, other calls as null;
// both count as empty.
struct kernel_handle_resource : pointer_resource<HANDLE, &CloseHandle> {
    static bool valid(const HANDLE& value) noexcept { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

struct variant_resource {
    using type = VARIANT;
    static VARIANT empty() noexcept {
        VARIANT value;
        VariantInit(&value);
        return value;
    }
    static bool valid(const VARIANT& value) noexcept { return V_VT(&value) != VT_EMPTY; }
    static void close(VARIANT& value) noexcept { VariantClear(&value); }
};

template <class Resource>
class unique_any {
public:
    using type = typename Resource::type;

    unique_any() noexcept = default;
    explicit unique_any(type value) noexcept : value_(value) {}
    unique_any(unique_any&& other) noexcept : value_(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    ~unique_any() { reset(); }

    const type& get() const noexcept { return value_; }
    // The value in place, still owned here: for calls that read it through
    // a pointer.
    type* addressof() noexcept { return &value_; }
    const type* addressof() const noexcept { return &value_; }
    explicit operator bool() const noexcept { return Resource::valid(value_); }

    // For an out parameter: the old value goes first.
    type* put() noexcept {
        reset();
        return &value_;
    }
    type release() noexcept { return std::exchange(value_, Resource::empty()); }
    void reset(type value = Resource::empty()) noexcept {
        type old = std::exchange(value_, value);
        if (Resource::valid(old)) Resource::close(old);
    }

private:
    type value_ = Resource::empty();
};

// A window goes on the thread that created it, as DestroyWindow requires.
using unique_hwnd = unique_any<pointer_resource<HWND, &DestroyWindow>>;
using unique_handle = unique_any<kernel_handle_resource>;
using unique_hkey = unique_any<pointer_resource<HKEY, &RegCloseKey>>;
using unique_hgdiobj = unique_any<pointer_resource<HGDIOBJ, &DeleteObject>>;
using unique_hdc = unique_any<pointer_resource<HDC, &DeleteDC>>;
// A null BSTR is the empty text.
using unique_bstr = unique_any<pointer_resource<BSTR, &SysFreeString>>;
using unique_variant = unique_any<variant_resource>;

}  // namespace kvos::winutil
