/*
 * Turns environment variables into Windows paths, makes late-bound calls through IDispatch and
 * collects the events a control fires. A call goes from invoke through name lookup to
 * IDispatch::Invoke, and its outcome comes back in an Invocation that owns the exception strings.
 * Events take the opposite path: the control calls EventRecorder::Invoke, which stores each one
 * under a mutex and then runs the test's callback. Tests wait with awaitCount, which pumps
 * messages, and then read copies of the list.
 */
#include "component_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "host/events.h"
#include "window_thread.h"

namespace kvos::comtest {

namespace {

// "/tmp/a.ocx" becomes "Z:\tmp\a.ocx". An unset or empty variable records a test failure and
// yields an empty path, so the caller carries on.
std::wstring windowsPathFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) {
        ADD_FAILURE() << variable << " is not set";
        return {};
    }
    std::wstring path(value, value + std::char_traits<char>::length(value));
    // Wine maps Z: onto the Unix root.
    if (path.front() == L'/') path = L"Z:" + path;
    for (auto& c : path)
        if (c == L'/') c = L'\\';
    return path;
}


}  // namespace

std::wstring ocxPath() { return windowsPathFromEnvironment("KVOS_OCX"); }

std::wstring vbsPath(const std::wstring& name) { return windowsPathFromEnvironment("KVOS_VBS_DIR") + L"\\" + name; }

HMODULE ocxModule() {
    // The static loads the module on the first call only. A null result is kept too, so each later
    // call fails the expectation again.
    static const HMODULE module = LoadLibraryW(ocxPath().c_str());
    EXPECT_NE(module, nullptr) << "cannot load " << narrow(ocxPath());
    return module;
}

ErrorInfo takeErrorInfo() {
    ErrorInfo result;
    com_ptr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so a second call finds
    // nothing. It answers S_FALSE when there is none, hence the comparison with S_OK.
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return result;
    result.present = true;
    info->GetGUID(&result.guid);
    unique_bstr source, description;
    info->GetSource(source.put());
    info->GetDescription(description.put());
    result.source = narrow(textOf(source.get()));
    result.description = narrow(textOf(description.get()));
    return result;
}

std::wstring Variant::text() const {
    unique_variant converted;
    if (FAILED(VariantChangeType(converted.addressof(), const_cast<VARIANT*>(get()), 0, VT_BSTR))) return L"<not text>";
    return std::wstring(winutil::wideView(textOf(V_BSTR(converted.addressof()))));
}

// The caller of IDispatch::Invoke owns these strings. SysFreeString accepts null, and a moved-from
// Invocation has had its exception emptied, so each string is freed once.
Invocation::~Invocation() {
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
}

Invocation invoke(IDispatch* object, const wchar_t* name, WORD flags, std::vector<Variant> arguments) {
    Invocation call;
    DISPID id = DISPID_UNKNOWN;
    auto* names = const_cast<LPOLESTR>(name);
    call.hr = object->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(call.hr)) return call;
    // DISPPARAMS wants them last first.
    std::vector<VARIANT> reversed;
    // These are shallow copies: `arguments` still owns the values and has to outlive the Invoke
    // call.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) reversed.push_back(*it->get());
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // A property put passes its new value as a named argument, DISPID_PROPERTYPUT. Named arguments
    // lead the array, so after the reversal the last of `arguments` is that value.
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    UINT argumentError = 0;
    call.hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                             (flags & DISPATCH_PROPERTYPUT) ? nullptr : call.result.get(), &call.exception,
                             &argumentError);
    return call;
}

Invocation putProperty(IDispatch* object, const wchar_t* name, Variant value) {
    std::vector<Variant> arguments;
    arguments.push_back(std::move(value));
    return invoke(object, name, DISPATCH_PROPERTYPUT, std::move(arguments));
}

STDMETHODIMP EventRecorder::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    HeardEvent event;
    event.id = id;
    const std::string_view name = eventName(id);
    event.text = std::string(name.empty() ? "unknown" : name) + "(";
    for (UINT i = 0; i < params->cArgs; ++i) {
        // Arguments arrive last first: with three of them, i = 0 reads rgvarg[2], the first
        // parameter.
        VARIANTARG& argument = params->rgvarg[params->cArgs - 1 - i];
        event.types.push_back(V_VT(&argument));
        // Stays "?" for a type other than a string or long passed by reference.
        std::string value = "?";
        if (V_VT(&argument) == (VT_BYREF | VT_BSTR)) {
            value = narrow(textOf(*V_BSTRREF(&argument)));
            // The value has been copied by now, so the record shows what was handed in and not the
            // overwriting text.
            if (overwriteArguments) winutil::replaceBstr(*V_BSTRREF(&argument), u"overwritten by the sink");
        } else if (V_VT(&argument) == (VT_BYREF | VT_I4)) {
            value = std::to_string(*V_I4REF(&argument));
            if (overwriteArguments) *V_I4REF(&argument) = -1;
        }
        event.text += (i ? "," : "") + value;
        event.arguments.push_back(std::move(value));
    }
    event.text += ")";
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Runs after the lock is released, so the callback can call events() or texts() without
    // deadlocking on the mutex.
    if (onEvent) onEvent(event);
    return S_OK;
}

std::vector<HeardEvent> EventRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> EventRecorder::texts() const {
    std::vector<std::string> result;
    for (const auto& event : events()) result.push_back(event.text);
    return result;
}

// More than `count` events also satisfy the wait; a test that needs an exact number compares
// texts() afterwards.
bool EventRecorder::awaitCount(std::size_t count) const {
    return wintest::pumpUntil([&] { return events().size() >= count; });
}

}  // namespace kvos::comtest
