#include "component/ole/quick_activate.h"

#include <cstddef>

namespace kvos::com {

namespace {

DWORD viewStatus(bool userMode) noexcept {
    // The face covers its whole area; at run time there is none.
    return userMode ? 0 : VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
}

}  // namespace

STDMETHODIMP QuickActivatePart::QuickActivate(QACONTAINER* container, QACONTROL* control) noexcept {
    if (!container || !control) return E_POINTER;
    // Containers of older headers hand shorter structures; the control
    // reads and writes only what every one of them holds.
    if (container->cbSize < offsetof(QACONTAINER, colorFore) ||
        control->cbSize < offsetof(QACONTROL, dwPointerActivationPolicy))
        return E_INVALIDARG;
    ole().setSite(container->pClientSite);
    ole().setUserMode((container->dwAmbientFlags & QACONTAINER_USERMODE) != 0);
    if (container->pAdviseSink) ole().setViewSink(DVASPECT_CONTENT, 0, container->pAdviseSink);

    control->dwMiscStatus = ole().contentMiscStatus();
    control->dwViewStatus = viewStatus(ole().userMode());
    control->dwEventCookie = 0;
    control->dwPropNotifyCookie = 0;
    if (control->cbSize >= sizeof(QACONTROL)) control->dwPointerActivationPolicy = 0;
    if (container->pUnkEventSink) RETURN_IF_FAILED(eventPoint().Advise(container->pUnkEventSink, &control->dwEventCookie));
    return S_OK;
}

}  // namespace kvos::com
