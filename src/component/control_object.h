// uctrlKVOS: the control as COM sees it. It owns a core control of the
// creating thread and raises the core's events to the sinks advised on its
// connection point. It works without a container, created through COM and
// used through _uctrlKVOS alone, and in one, through the OLE interfaces of
// the mixins in ole/, which share the state it holds.
#pragma once

#include <memory>

#include "component/class_info.h"
#include "component/com_object.h"
#include "component/connection_point.h"
#include "component/error_info.h"
#include "component/ole/ambient.h"
#include "component/ole/in_place.h"
#include "component/ole/object.h"
#include "component/ole/persistence.h"
#include "component/ole/quick_activate.h"
#include "component/ole/state.h"
#include "component/ole/view.h"
#include "component/private_interfaces.h"
#include "control/uctrlKVOS.h"

// The 482 members of the hosting base's block hold their slots and do nothing.
#define KVOS_RESERVED_1(a, b, c) \
    STDMETHODIMP _Reserved##a##b##c() noexcept override { return E_NOTIMPL; }
#define KVOS_RESERVED_10(a, b)                                                                             \
    KVOS_RESERVED_1(a, b, 0) KVOS_RESERVED_1(a, b, 1) KVOS_RESERVED_1(a, b, 2) KVOS_RESERVED_1(a, b, 3)  \
    KVOS_RESERVED_1(a, b, 4) KVOS_RESERVED_1(a, b, 5) KVOS_RESERVED_1(a, b, 6) KVOS_RESERVED_1(a, b, 7)  \
    KVOS_RESERVED_1(a, b, 8) KVOS_RESERVED_1(a, b, 9)
#define KVOS_RESERVED_100(a)                                                                               \
    KVOS_RESERVED_10(a, 0) KVOS_RESERVED_10(a, 1) KVOS_RESERVED_10(a, 2) KVOS_RESERVED_10(a, 3)          \
    KVOS_RESERVED_10(a, 4) KVOS_RESERVED_10(a, 5) KVOS_RESERVED_10(a, 6) KVOS_RESERVED_10(a, 7)          \
    KVOS_RESERVED_10(a, 8) KVOS_RESERVED_10(a, 9)

namespace kvos::com {

class ControlObject final
    : public ComponentObject<ControlObject, Dispatch<_uctrlKVOS>, EventSource<__uctrlKVOS>,
                             ProvideClassInfo<::uctrlKVOS, __uctrlKVOS>, SupportErrorInfo<_uctrlKVOS>,
                             IThreadConnections, OleObjectPart, InPlacePart, AmbientPart, ViewPart, PersistencePart,
                             QuickActivatePart>,
      private kvos::uctrlKVOSEvents {
public:
    static const ErrorSource& errorSource() noexcept;

    // Throws when the thread cannot run a control (no timer window).
    ControlObject();
    ~ControlObject();

    KVOS_RESERVED_100(0) KVOS_RESERVED_100(1) KVOS_RESERVED_100(2) KVOS_RESERVED_100(3)
    KVOS_RESERVED_10(4, 0) KVOS_RESERVED_10(4, 1) KVOS_RESERVED_10(4, 2) KVOS_RESERVED_10(4, 3)
    KVOS_RESERVED_10(4, 4) KVOS_RESERVED_10(4, 5) KVOS_RESERVED_10(4, 6) KVOS_RESERVED_10(4, 7)
    KVOS_RESERVED_1(4, 8, 0) KVOS_RESERVED_1(4, 8, 1)

    STDMETHODIMP Accept(LONG* ConId, BSTR* data, LONG* result) noexcept override;
    STDMETHODIMP openConnection(LONG ConId, BSTR Destination, BSTR* data, LONG* result) noexcept override;
    STDMETHODIMP closeConnection(LONG ConId, BSTR* data, LONG* result) noexcept override;
    STDMETHODIMP sendUnitData(BSTR sendTo, BSTR* data, LONG* result) noexcept override;
    STDMETHODIMP sendData(LONG* ConId, BSTR* data, LONG* result) noexcept override;
    STDMETHODIMP Trace(VARIANT_BOOL* TraceOn, VARIANT* result) noexcept override;
    STDMETHODIMP connectReq(_clsConnection** connection, BSTR data, LONG* result) noexcept override;
    STDMETHODIMP discReq(_clsConnection** con, BSTR data, LONG* result) noexcept override;
    STDMETHODIMP init(BSTR* Name, LONG* Hwnd, VARIANT_BOOL* NoHeartBeat) noexcept override;
    STDMETHODIMP quit() noexcept override;

    STDMETHODIMP GetConnections(_clsConnections** result) noexcept override;

private:
    IConnectionPoint& eventPoint() noexcept override { return point_; }
    OleControlState& ole() noexcept override { return ole_; }
    const OleControlState& ole() const noexcept override { return ole_; }

    void raise(const Event& event) override;

    std::shared_ptr<kvos::ModWM> state_;
    std::shared_ptr<kvos::uctrlKVOS> control_;
    OleControlState ole_;
};

}  // namespace kvos::com

#undef KVOS_RESERVED_100
#undef KVOS_RESERVED_10
#undef KVOS_RESERVED_1
