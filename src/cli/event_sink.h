// The event sink of a program hosting the control: a plain IDispatch
// advised on the control's source interface that decodes each event and
// hands it to the program.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "component/com_headers.h"
#include "host/events.h"

namespace kvos::cli {

struct Event {
    EventId id = idUnitDataArrival;
    LONG ConId = 0;   // every event but UnitDataArrival
    LONG Reason = 0;  // connectionClosed only
    std::u16string data;
};

class EventSink final : public IDispatch {
public:
    using Handler = std::function<void(const Event&)>;
    // Told why an event the control fired could not be decoded.
    using ErrorHandler = std::function<void(const std::string& why)>;

    explicit EventSink(Handler handler, ErrorHandler onError = {});

    STDMETHODIMP QueryInterface(REFIID iid, void** out) noexcept override;
    STDMETHODIMP_(ULONG) AddRef() noexcept override;
    STDMETHODIMP_(ULONG) Release() noexcept override;

    STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) noexcept override;
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) noexcept override;
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argumentError) noexcept override;

private:
    ~EventSink() = default;
    HRESULT refuse(HRESULT hr, const std::string& why) const;

    std::atomic<ULONG> references_{1};
    Handler handler_;
    ErrorHandler onError_;
};

}  // namespace kvos::cli
