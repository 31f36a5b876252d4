#include "control_host.h"

#include <atomic>
#include <utility>

namespace kvos::stress {

namespace {

constexpr wchar_t windowClassName[] = L"kvos.StressPeer";

// An argument of an event, whichever way it was passed, as a number or a text.
bool argumentAs(const VARIANTARG& passed, VARTYPE wanted, VARIANT& value) {
    VARIANT direct;
    VariantInit(&direct);
    VariantInit(&value);
    if (FAILED(VariantCopyInd(&direct, const_cast<VARIANTARG*>(&passed)))) return false;
    const HRESULT hr = VariantChangeType(&value, &direct, 0, wanted);
    VariantClear(&direct);
    return SUCCEEDED(hr);
}

// The number of arguments each event carries: its numbers first, its text last.
UINT argumentCount(EventKind kind) {
    switch (kind) {
        case EventKind::unitDataArrival: return 1;
        case EventKind::connectionClosed: return 3;
        default: return 2;
    }
}

class EventSink final : public IDispatch {
public:
    explicit EventSink(EventHandler handler) : handler_(std::move(handler)) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(iid, DIID___uctrlKVOS))
            return E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() noexcept override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override {
        if (count) *count = 0;
        return count ? S_OK : E_POINTER;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) noexcept override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
        return DISP_E_UNKNOWNNAME;
    }

    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) noexcept override {
        if (result) VariantInit(result);
        if (id < 1 || id > 5) return DISP_E_MEMBERNOTFOUND;
        ControlEvent event;
        event.kind = static_cast<EventKind>(id);
        const UINT count = argumentCount(event.kind);
        if (!params || params->cArgs != count) return DISP_E_BADPARAMCOUNT;
        // DISPPARAMS holds the arguments last first.
        LONG numbers[2] = {0, 0};
        for (UINT i = 0; i + 1 < count; ++i) {
            VARIANT number;
            if (!argumentAs(params->rgvarg[count - 1 - i], VT_I4, number)) return DISP_E_TYPEMISMATCH;
            numbers[i] = V_I4(&number);
        }
        VARIANT text;
        if (!argumentAs(params->rgvarg[0], VT_BSTR, text)) return DISP_E_TYPEMISMATCH;
        event.data.assign(V_BSTR(&text), SysStringLen(V_BSTR(&text)));
        VariantClear(&text);
        event.ConId = numbers[0];
        event.Reason = numbers[1];
        try {
            handler_(event);
        } catch (...) {
            return E_FAIL;
        }
        return S_OK;
    }

private:
    ~EventSink() = default;

    std::atomic<ULONG> references_{1};
    EventHandler handler_;
};

// A text argument that the callee may replace; freed whatever it holds then.
class TextArgument {
public:
    explicit TextArgument(const std::wstring& text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~TextArgument() { SysFreeString(text_); }
    TextArgument(const TextArgument&) = delete;
    TextArgument& operator=(const TextArgument&) = delete;
    BSTR get() const { return text_; }
    BSTR* address() { return &text_; }

private:
    BSTR text_;
};

// Read once the call has returned: `result` is written by the call.
LONG outcome(HRESULT hr, const LONG& result) { return SUCCEEDED(hr) ? result : static_cast<LONG>(hr); }

}  // namespace

ControlHost::~ControlHost() {
    if (point_) {
        if (cookie_) point_->Unadvise(cookie_);
        point_->Release();
    }
    if (control_) control_->Release();
    if (window_) DestroyWindow(window_);
    if (comStarted_) CoUninitialize();
}

std::optional<std::string> ControlHost::start(const std::wstring& title, EventHandler onEvent) {
    if (!createWindow(title)) return "cannot create the window";
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return "cannot start COM";
    comStarted_ = true;
    if (FAILED(CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS,
                                reinterpret_cast<void**>(&control_))))
        return "cannot create the control";
    if (FAILED(advise(std::move(onEvent)))) return "cannot advise the event sink";
    TextArgument name(title);
    LONG hwnd = static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_));
    if (FAILED(control_->init(name.address(), &hwnd, nullptr))) return "init failed";
    return std::nullopt;
}

LONG ControlHost::sendUnitData(const std::wstring& title, const std::wstring& text) {
    TextArgument sendTo(title);
    TextArgument data(text);
    LONG result = 0;
    return outcome(control_->sendUnitData(sendTo.get(), data.address(), &result), result);
}

LONG ControlHost::openConnection(LONG ConId, const std::wstring& title) {
    TextArgument destination(title);
    TextArgument data(L"");
    LONG result = 0;
    return outcome(control_->openConnection(ConId, destination.get(), data.address(), &result), result);
}

LONG ControlHost::accept(LONG ConId) {
    TextArgument data(L"");
    LONG result = 0;
    return outcome(control_->Accept(&ConId, data.address(), &result), result);
}

LONG ControlHost::sendData(LONG ConId, const std::wstring& text) {
    TextArgument data(text);
    LONG result = 0;
    return outcome(control_->sendData(&ConId, data.address(), &result), result);
}

bool ControlHost::createWindow(const std::wstring& title) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = windowClassName;
    if (!RegisterClassExW(&windowClass)) return false;
    window_ = CreateWindowExW(0, windowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                              200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    return window_ != nullptr;
}

HRESULT ControlHost::advise(EventHandler onEvent) {
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = control_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    hr = container->FindConnectionPoint(DIID___uctrlKVOS, &point_);
    container->Release();
    if (FAILED(hr)) return hr;
    auto* sink = new EventSink(std::move(onEvent));
    hr = point_->Advise(sink, &cookie_);
    sink->Release();
    return hr;
}

}  // namespace kvos::stress
