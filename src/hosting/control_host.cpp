/*
 * Brings up the window, COM, the control, its event sink and init in that order, and takes them
 * down in reverse. The sink is advised before init, so an event raised during init already has a
 * receiver. A failure returns at once and leaves the earlier steps standing, for stop() or the
 * destructor to undo.
 */
#include "hosting/control_host.h"

#include <utility>

#include "winutil/text.h"

namespace kvos::hosting {

std::optional<ControlHost::StartFailure> ControlHost::start(const std::wstring& title, EventSink::Handler onEvent,
                                                            EventSink::ErrorHandler onEventError,
                                                            HostWindow::Handler onMessage) {
    if (!window_.create(windowClass_, title, std::move(onMessage))) return StartFailure{Step::window};
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return StartFailure{Step::com, hr};
    // S_FALSE, for COM already started on this thread, also passes the check and needs its own
    // CoUninitialize, so the flag covers it too.
    comInitialised_ = true;
    hr = CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS, control_.put_void());
    if (FAILED(hr)) return StartFailure{Step::control, hr};
    if (hr = advise(std::move(onEvent), std::move(onEventError)); FAILED(hr)) return StartFailure{Step::sink, hr};
    if (hr = init(title); FAILED(hr)) return StartFailure{Step::init, hr};
    return std::nullopt;
}

HRESULT ControlHost::advise(EventSink::Handler onEvent, EventSink::ErrorHandler onEventError) {
    const auto container = control_.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (!container) return E_NOINTERFACE;
    HRESULT hr = container->FindConnectionPoint(DIID___uctrlKVOS, point_.put());
    if (FAILED(hr)) return hr;
    // The local reference ends with this function; an accepted Advise keeps the sink alive until
    // Unadvise.
    const auto sink = EventSink::create(std::move(onEvent), std::move(onEventError));
    hr = point_->Advise(sink.get(), &cookie_);
    if (FAILED(hr)) point_.reset();
    return hr;
}

HRESULT ControlHost::init(const std::wstring& title) {
    auto name = winutil::makeBstr(winutil::utf16(title));
    LONG hwnd = windowNumber();
    return control_->init(name.addressof(), &hwnd, nullptr);
}

void ControlHost::unadvise() {
    if (point_ && cookie_) point_->Unadvise(cookie_);
    point_.reset();
    cookie_ = 0;
}

void ControlHost::stop() {
    unadvise();
    control_.reset();
    window_.destroy();
    // This comes after the interface pointers are released, because it may unload the control's
    // DLL.
    if (comInitialised_) CoUninitialize();
    comInitialised_ = false;
}

}  // namespace kvos::hosting
