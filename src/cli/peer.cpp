// The peer's life: window, COM, the control and its sink, init; and the end.
#include "cli/peer.h"

#include <utility>

namespace kvos::cli {

Peer::~Peer() { shutDown(); }

std::optional<Peer::StartFailure> Peer::start(const std::wstring& title, EventSink::Handler onEvent,
                                              EventSink::ErrorHandler onEventError) {
    title_ = title;
    if (!createWindow()) return StartFailure{Step::window};
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return StartFailure{Step::com, hr};
    comInitialised_ = true;
    hr = CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS, control_.put_void());
    if (FAILED(hr)) return StartFailure{Step::control, hr};
    if (hr = advise(std::move(onEvent), std::move(onEventError)); FAILED(hr)) return StartFailure{Step::sink, hr};
    if (hr = init(title); FAILED(hr)) return StartFailure{Step::init, hr};
    return std::nullopt;
}

LONG Peer::windowNumber() const { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_.get())); }

HRESULT Peer::advise(EventSink::Handler onEvent, EventSink::ErrorHandler onEventError) {
    const auto container = control_.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (!container) return E_NOINTERFACE;
    HRESULT hr = container->FindConnectionPoint(DIID___uctrlKVOS, point_.put());
    if (FAILED(hr)) return hr;
    const auto sink = EventSink::create(std::move(onEvent), std::move(onEventError));
    hr = point_->Advise(sink.get(), &cookie_);
    if (FAILED(hr)) point_.reset();
    return hr;
}

void Peer::shutDown() {
    releaseInterrupts();
    if (point_ && cookie_) point_->Unadvise(cookie_);
    point_.reset();
    control_.reset();
    window_.reset();
    if (comInitialised_) CoUninitialize();
    comInitialised_ = false;
}

}  // namespace kvos::cli
