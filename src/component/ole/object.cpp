/*
 * Turns a container's IOleObject calls into steps on the shared OleControlState. SetClientSite
 * stores the site and rereads UserMode, DoVerb activates on a site, and Close undoes that
 * activation before it notifies the advised sinks. The advise calls go to a holder that exists
 * only after the first Advise.
 */
#include "component/ole/object.h"

namespace kvos::com {

namespace {

bool isActivation(LONG verb) noexcept {
    switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
        case OLEIVERB_INPLACEACTIVATE:
            return true;
        default:
            return false;
    }
}

}  // namespace

STDMETHODIMP OleObjectPart::SetClientSite(IOleClientSite* site) noexcept {
    if (ole().site() != site) {
        // Deactivation comes while the client site is still held; only then is the site dropped.
        if (!site) ole().deactivateInPlace();
        ole().setSite(site);
    }
    // Runs for an unchanged site too, so setting the same site again refreshes UserMode.
    ole().readAmbientUserMode();
    return S_OK;
}

STDMETHODIMP OleObjectPart::GetClientSite(IOleClientSite** site) noexcept {
    if (!site) return E_POINTER;
    *site = ole().site();
    // The caller owns this reference and must release it; without a site it gets null and S_OK.
    if (*site) (*site)->AddRef();
    return S_OK;
}

STDMETHODIMP OleObjectPart::Close(DWORD) noexcept {
    ole().deactivateInPlace();
    if (IOleAdviseHolder* holder = ole().adviseHolder()) holder->SendOnClose();
    return S_OK;
}

STDMETHODIMP OleObjectPart::DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND,
                                   LPCRECT position) noexcept {
    if (position) ole().setPosition(*position);
    // The site passed with the verb wins over the stored one.
    if (isActivation(verb)) return ole().activateInPlace(activeSite ? activeSite : ole().site());
    switch (verb) {
        case OLEIVERB_HIDE:
        case OLEIVERB_DISCARDUNDOSTATE:
            return S_OK;
        case OLEIVERB_OPEN:
        case OLEIVERB_PROPERTIES:
            return E_NOTIMPL;
        default:
            // An unknown positive verb such as 1 gets the success code OLEOBJ_S_INVALIDVERB; an
            // unknown negative one such as -8 gets E_NOTIMPL.
            return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

STDMETHODIMP OleObjectPart::GetUserClassID(CLSID* out) noexcept {
    if (!out) return E_POINTER;
    *out = ole().classId();
    return S_OK;
}

STDMETHODIMP OleObjectPart::Advise(IAdviseSink* sink, DWORD* cookie) noexcept {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    // A failure here leaves the cookie at 0.
    RETURN_IF_FAILED(ole().makeAdviseHolder());
    return ole().adviseHolder()->Advise(sink, cookie);
}

STDMETHODIMP OleObjectPart::Unadvise(DWORD cookie) noexcept {
    IOleAdviseHolder* holder = ole().adviseHolder();
    return holder ? holder->Unadvise(cookie) : OLE_E_NOCONNECTION;
}

STDMETHODIMP OleObjectPart::EnumAdvise(IEnumSTATDATA** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    IOleAdviseHolder* holder = ole().adviseHolder();
    return holder ? holder->EnumAdvise(out) : S_OK;
}

STDMETHODIMP OleObjectPart::GetMiscStatus(DWORD aspect, DWORD* status) noexcept {
    if (!status) return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? ole().contentMiscStatus() : 0;
    return S_OK;
}

}  // namespace kvos::com
