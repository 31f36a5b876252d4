// Failures leaving a COM method: every entry point runs its body through
// `guarded`, so that no exception crosses COM and each failure arrives as an
// HRESULT (winutil/result.h says which) with its IErrorInfo.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>

#include "component/com_headers.h"

namespace kvos::com {

// Whom a failure is reported for: the interface called and the class's ProgID.
struct ErrorSource {
    const IID& iid;
    const wchar_t* progId;
};

// The HRESULT for the exception being handled, with the thread's error info
// set to describe it. Call only inside a catch block.
HRESULT failureFromCurrentException(const ErrorSource& source) noexcept;

// Sets the thread's error info and returns hr.
HRESULT reportError(const ErrorSource& source, HRESULT hr, std::u16string_view description) noexcept;
HRESULT reportError(const ErrorSource& source, HRESULT hr, const char* description) noexcept;

// Runs a method body; returns S_OK, or the body's own HRESULT when it has one.
template <class Body>
HRESULT guarded(const ErrorSource& source, Body&& body) noexcept {
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<Body>, HRESULT>) {
            return body();
        } else {
            body();
            return S_OK;
        }
    } catch (...) {
        return failureFromCurrentException(source);
    }
}

// The target of an out parameter; E_POINTER when the caller passed none.
template <class T>
T& required(T* pointer) {
    if (!pointer) throw HResultError(E_POINTER, "A required pointer argument is null");
    return *pointer;
}

}  // namespace kvos::com
