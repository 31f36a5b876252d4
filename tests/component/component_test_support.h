// What the component's tests share: where the built control is, COM
// apartments, late-bound calls by name, error info, and a sink object that
// records the events it hears.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "component/com_ptr.h"
#include "component/unique_bstr.h"

namespace kvos::comtest {

using com::com_ptr;
using com::unique_bstr;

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
std::string narrow(std::wstring_view text);
std::string narrow(std::u16string_view text);
std::string hex(HRESULT hr);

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

// An owned VARIANT.
class Variant {
public:
    Variant() { VariantInit(&value_); }
    Variant(long number) : Variant() {
        V_VT(&value_) = VT_I4;
        V_I4(&value_) = number;
    }
    Variant(const wchar_t* text) : Variant() {
        V_VT(&value_) = VT_BSTR;
        V_BSTR(&value_) = SysAllocString(text);
    }
    static Variant missing() {
        Variant result;
        V_VT(&result.value_) = VT_ERROR;
        V_ERROR(&result.value_) = DISP_E_PARAMNOTFOUND;
        return result;
    }
    static Variant byRef(LONG* number) {
        Variant result;
        V_VT(&result.value_) = VT_BYREF | VT_I4;
        V_I4REF(&result.value_) = number;
        return result;
    }
    static Variant byRef(BSTR* text) {
        Variant result;
        V_VT(&result.value_) = VT_BYREF | VT_BSTR;
        V_BSTRREF(&result.value_) = text;
        return result;
    }
    Variant(Variant&& other) noexcept : value_(other.value_) { V_VT(&other.value_) = VT_EMPTY; }
    Variant& operator=(Variant&&) = delete;
    ~Variant() { VariantClear(&value_); }

    VARIANT* get() { return &value_; }
    const VARIANT* get() const { return &value_; }
    VARTYPE type() const { return V_VT(&value_); }
    std::wstring text() const;

private:
    VARIANT value_;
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

// One event as a sink heard it: its arguments in parameter order, read
// through the references it was handed.
struct Event {
    DISPID id = 0;
    std::vector<VARTYPE> types;
    std::vector<std::string> arguments;
    std::string text;  // e.g. "connectionClosed(5,1,bye)"
};

// Records the events of __uctrlKVOS. Lives on the thread it is advised on;
// the test reads what it heard from any thread.
class EventRecorder final : public IDispatch {
public:
    static com_ptr<EventRecorder> create() { return com_ptr<EventRecorder>::adopt(new EventRecorder()); }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    std::vector<Event> events() const;
    std::vector<std::string> texts() const;
    bool awaitCount(std::size_t count) const;  // pumps the caller's messages meanwhile

    // Host code run inside an event, on the sink's thread, after recording.
    std::function<void(const Event&)> onEvent;
    // Writes over every text argument it is handed, as a careless host might.
    bool overwriteArguments = false;

private:
    EventRecorder() = default;

    std::atomic<ULONG> references_{1};
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace kvos::comtest
