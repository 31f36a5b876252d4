// The demo host's event sink: a plain IDispatch advised on the control's
// source interface, which prints one line per event.
#pragma once

#include <atomic>
#include <functional>

#include "component/com_headers.h"

namespace kvos::demo {

class EventPrinter final : public IDispatch {
public:
    // Called after a ConnectionRequest has been printed, with its id.
    using RequestHandler = std::function<void(LONG ConId)>;

    explicit EventPrinter(RequestHandler onConnectionRequest = {});

    STDMETHODIMP QueryInterface(REFIID iid, void** out) noexcept override;
    STDMETHODIMP_(ULONG) AddRef() noexcept override;
    STDMETHODIMP_(ULONG) Release() noexcept override;

    STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) noexcept override;
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) noexcept override;
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argumentError) noexcept override;

private:
    ~EventPrinter() = default;

    std::atomic<ULONG> references_{1};
    RequestHandler onConnectionRequest_;
};

}  // namespace kvos::demo
