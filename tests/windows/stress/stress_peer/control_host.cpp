/*
 * Gives the control a window, a COM apartment and an event sink, and forwards calls to it. start
 * builds these in order and stops at the first failure; the destructor takes down whatever was
 * reached. The call methods use control_ without a check, so they need a start that succeeded.
 * Events reach the handler given to start through the sink that advise connects.
 */
#include "control_host.h"

#include "cli/event_sink.h"

#include <cstdio>
#include <utility>

namespace kvos::stress {

namespace {

constexpr wchar_t windowClassName[] = L"kvos.StressPeer";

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

// Each step is tested because start may have stopped halfway. The COM pointers are released before
// CoUninitialize, and the sink is disconnected before the control is let go.
ControlHost::~ControlHost() {
    if (point_) {
        if (cookie_) point_->Unadvise(cookie_);
        point_->Release();
    }
    if (control_) control_->Release();
    if (window_) DestroyWindow(window_);
    if (comStarted_) CoUninitialize();
}

// Returns nothing on success, otherwise a text naming the step that failed.
std::optional<std::string> ControlHost::start(const std::wstring& title, EventHandler onEvent) {
    if (!createWindow(title)) return "cannot create the window";
    // S_FALSE passes this test: COM was already started on this thread, and the call still has to
    // be matched by a CoUninitialize.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return "cannot start COM";
    comStarted_ = true;
    if (FAILED(CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS,
                                reinterpret_cast<void**>(&control_))))
        return "cannot create the control";
    // The sink is connected before init, so it is already in place for an event raised during that
    // call.
    if (FAILED(advise(std::move(onEvent)))) return "cannot advise the event sink";
    TextArgument name(title);
    // Window handles carry only 32 significant bits, also in 64-bit Windows, so narrowing to LONG
    // loses nothing.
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
    // The control takes the data by address, so an empty BSTR is passed where the caller has no
    // text to give.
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
    // Windows refuses a class name that the module has already registered, so this succeeds once
    // per process.
    if (!RegisterClassExW(&windowClass)) return false;
    window_ = CreateWindowExW(0, windowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                              200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    return window_ != nullptr;
}

HRESULT ControlHost::advise(EventHandler onEvent) {
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = control_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    // The connection point arrives with a reference of its own, held in point_ until the
    // destructor. The container is needed only for this lookup and is released whether or not it
    // worked.
    hr = container->FindConnectionPoint(DIID___uctrlKVOS, &point_);
    container->Release();
    if (FAILED(hr)) return hr;
    // The sink every host of ours uses: it decodes by the control's event
    // table. An event it cannot decode is a fault of the control's.
    const auto sink = cli::EventSink::create(std::move(onEvent), [](const std::string& why) {
        std::fprintf(stderr, "kvos-stress-peer: %s\n", why.c_str());
    });
    // By COM's rules the connection point takes its own reference to the sink, which keeps it
    // alive after this function returns. The cookie is what Unadvise needs to end the connection.
    return point_->Advise(sink.get(), &cookie_);
}

}  // namespace kvos::stress
