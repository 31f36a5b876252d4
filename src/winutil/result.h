// Failures as HRESULTs and as exceptions, converted in one place.
//   kvos::Error        0x800A0000 | its number, with its description
//   HResultError       its HRESULT
//   std::bad_alloc     E_OUTOFMEMORY
//   std::exception     E_FAIL, with what() as the description
//   anything else      E_UNEXPECTED
// RETURN_IF_FAILED and THROW_IF_FAILED pass a failed HRESULT on;
// CATCH_RETURN ends a try block of a function that returns an HRESULT.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "platform/error.h"
#include "winutil/windows_headers.h"

namespace kvos::winutil {

// A failure that already is an HRESULT, such as a null out pointer.
class HResultError : public std::exception {
public:
    HResultError(HRESULT hr, const char* description) noexcept : hr_(hr), description_(description) {}
    HRESULT hr() const noexcept { return hr_; }
    const char* what() const noexcept override { return description_; }

private:
    HRESULT hr_;
    const char* description_;
};

constexpr HRESULT automationError(int number) noexcept {
    return static_cast<HRESULT>(0x800A0000u | (static_cast<unsigned>(number) & 0xFFFFu));
}

// The core's error for a failed automation HRESULT (0x800A0000 | number),
// or HResultError for any other; throws it.
[[noreturn]] inline void throwFailure(HRESULT hr, const char* description) {
    if ((static_cast<unsigned>(hr) & 0xFFFF0000u) == 0x800A0000u)
        throw kvos::Error(static_cast<int>(hr & 0xFFFF), description);
    throw HResultError(hr, description);
}

// The HRESULT of the last Win32 error, never a success.
inline HRESULT lastErrorResult() noexcept {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// A failure described: its HRESULT and the bytes of its description.
struct Failure {
    HRESULT hr;
    const char* description;
};

// The exception being handled, as a failure. Call only inside a catch block.
inline Failure currentFailure() noexcept {
    try {
        throw;
    } catch (const kvos::Error& error) {
        return {automationError(error.number()), error.what()};
    } catch (const HResultError& error) {
        return {error.hr(), error.what()};
    } catch (const std::bad_alloc&) {
        return {E_OUTOFMEMORY, "Out of memory"};
    } catch (const std::exception& error) {
        return {E_FAIL, error.what()};
    } catch (...) {
        return {E_UNEXPECTED, "Unexpected failure"};
    }
}

// "0x800A0005".
inline std::string hresultHex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

}  // namespace kvos::winutil

#define RETURN_IF_FAILED(expression)                               \
    do {                                                           \
        const HRESULT kvos_hr_ = (expression);                     \
        if (FAILED(kvos_hr_)) return kvos_hr_;                     \
    } while (false)

#define THROW_IF_FAILED(expression)                                          \
    do {                                                                     \
        const HRESULT kvos_hr_ = (expression);                               \
        if (FAILED(kvos_hr_)) ::kvos::winutil::throwFailure(kvos_hr_, #expression); \
    } while (false)

#define THROW_LAST_ERROR_IF(condition)                                                        \
    do {                                                                                      \
        if (condition) ::kvos::winutil::throwFailure(::kvos::winutil::lastErrorResult(), #condition); \
    } while (false)

#define CATCH_RETURN() \
    catch (...) { return ::kvos::winutil::currentFailure().hr; }
