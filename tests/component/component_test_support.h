// What the component's tests share: where the built control is, COM
// apartments, late-bound calls by name, error info, and a sink object that
// records the events it hears.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/events.h"
#include "winutil/com_object.h"
#include "winutil/dispatch_sink.h"
#include "winutil/result.h"
#include "winutil/text.h"

#include "kvos_idl.h"

namespace kvos::comtest {

using winutil::com_ptr;
using winutil::makeBstr;
using winutil::textOf;
using winutil::unique_bstr;
using winutil::unique_variant;

// The control as Windows names it, from KVOS_OCX (a Unix path under Wine
// becomes one on drive Z:).
std::wstring ocxPath();
// The script of a VBScript test, from KVOS_VBS_DIR and its name.
std::wstring vbsPath(const std::wstring& name);
// The control's own module, loaded (and kept loaded) by this process.
HMODULE ocxModule();

template <class F>
F ocxExport(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(ocxModule(), name)));
}

// UTF-8, for messages and comparisons.
inline std::string narrow(std::wstring_view text) { return winutil::toUtf8(text); }
inline std::string narrow(std::u16string_view text) { return winutil::toUtf8(text); }
inline std::string hex(HRESULT hr) { return winutil::hresultHex(hr); }

class Apartment {
public:
    Apartment() { hr_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~Apartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    HRESULT hr_;
};

template <class I>
com_ptr<I> createInstance(REFCLSID clsid) {
    com_ptr<I> result;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(I), result.put_void());
    EXPECT_EQ(hr, S_OK) << hex(hr);
    return result;
}

// The thread's error info, as the last failing call left it.
struct ErrorInfo {
    bool present = false;
    GUID guid{};
    std::string source;
    std::string description;
};
ErrorInfo takeErrorInfo();

// An owned VARIANT, made from the values the tests pass.
class Variant {
public:
    Variant() = default;
    Variant(long number) {
        V_VT(get()) = VT_I4;
        V_I4(get()) = number;
    }
    Variant(const wchar_t* text) {
        V_VT(get()) = VT_BSTR;
        V_BSTR(get()) = SysAllocString(text);
    }
    static Variant missing() {
        Variant result;
        V_VT(result.get()) = VT_ERROR;
        V_ERROR(result.get()) = DISP_E_PARAMNOTFOUND;
        return result;
    }
    static Variant byRef(LONG* number) {
        Variant result;
        V_VT(result.get()) = VT_BYREF | VT_I4;
        V_I4REF(result.get()) = number;
        return result;
    }
    static Variant byRef(BSTR* text) {
        Variant result;
        V_VT(result.get()) = VT_BYREF | VT_BSTR;
        V_BSTRREF(result.get()) = text;
        return result;
    }

    VARIANT* get() { return value_.addressof(); }
    const VARIANT* get() const { return value_.addressof(); }
    VARTYPE type() const { return V_VT(get()); }
    std::wstring text() const;

private:
    unique_variant value_;
};

// A late-bound call by name: arguments in parameter order.
struct Invocation {
    HRESULT hr = E_FAIL;
    Variant result;
    EXCEPINFO exception{};

    Invocation() = default;
    Invocation(Invocation&& other) noexcept
        : hr(other.hr), result(std::move(other.result)), exception(std::exchange(other.exception, {})) {}
    ~Invocation();
};
Invocation invoke(IDispatch* object, const wchar_t* name, WORD flags, std::vector<Variant> arguments = {});
Invocation putProperty(IDispatch* object, const wchar_t* name, Variant value);

// One event as a sink heard it: what the control's event table makes of
// its arguments, how they were passed and read through the references it
// was handed, in parameter order.
struct HeardEvent {
    DISPID id = 0;
    std::vector<VARTYPE> types;
    std::vector<std::string> arguments;
    std::string text;  // e.g. "connectionClosed(5,1,bye)"
};

// Records the events of __uctrlKVOS. Lives on the thread it is advised on;
// the test reads what it heard from any thread.
class EventRecorder final : public winutil::ComObject<EventRecorder, winutil::DispatchSink<DIID___uctrlKVOS>> {
public:
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    std::vector<HeardEvent> events() const;
    std::vector<std::string> texts() const;
    bool awaitCount(std::size_t count) const;  // pumps the caller's messages meanwhile

    // Host code run inside an event, on the sink's thread, after recording.
    std::function<void(const HeardEvent&)> onEvent;
    // Writes over every text argument it is handed, as a careless host might.
    bool overwriteArguments = false;

private:
    mutable std::mutex mutex_;
    std::vector<HeardEvent> events_;
};

}  // namespace kvos::comtest
