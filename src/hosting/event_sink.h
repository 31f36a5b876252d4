// The event sink of a program hosting the control: an IDispatch advised on
// the control's source interface that decodes each event by the control's
// event table and hands it to the program.
#pragma once

#include <functional>
#include <string>

#include "host/events.h"
#include "winutil/com_object.h"
#include "winutil/dispatch_sink.h"

#include "kvos_idl.h"

namespace kvos::hosting {

class EventSink final : public winutil::ComObject<EventSink, winutil::DispatchSink<DIID___uctrlKVOS>> {
public:
    using Handler = std::function<void(const Event&)>;
    // Told why an event the control fired could not be decoded.
    using ErrorHandler = std::function<void(const std::string& why)>;

    explicit EventSink(Handler handler, ErrorHandler onError = {});

    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argumentError) noexcept override;

private:
    HRESULT refuse(HRESULT hr, const std::string& why) const;

    Handler handler_;
    ErrorHandler onError_;
};

}  // namespace kvos::hosting
