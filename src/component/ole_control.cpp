/*
 * Implements the container-facing interfaces of the control in one class, with their common state
 * in its members. A container finds an interface through interfaceFor, then supplies a site by
 * SetClientSite or QuickActivate, which also settles UserMode. That flag decides whether Draw
 * paints the face, and a change found while rereading it is reported to the view sink. DoVerb
 * obtains an in-place site, which InPlaceDeactivate gives up on request, on Close or when the
 * client site is set to null.
 */
#include "component/ole_control.h"

#include <cstddef>

#include "component/design_face.h"

namespace kvos::com {

namespace {

// Separates the verbs that lead to activateInPlace from those DoVerb answers by itself. With no
// window and no user interface to activate, showing, UI activation and in-place activation all
// come to the same step.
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

// Clears the out pointer before failing, so a caller that ignores the result does not use a stale
// one.
template <class I>
HRESULT none(I** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

}  // namespace

// Each cast yields the address of a different base within the object, so the pointer must be used
// only as the interface asked for. The caller has to add the reference that QueryInterface owes
// its client.
void* OleControl::interfaceFor(REFIID iid) noexcept {
    if (IsEqualIID(iid, IID_IOleObject)) return static_cast<IOleObject*>(this);
    // Both in-place interfaces derive from IOleWindow; naming one of them settles which base is
    // meant.
    if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceObject))
        return static_cast<IOleInPlaceObject*>(this);
    if (IsEqualIID(iid, IID_IOleInPlaceActiveObject)) return static_cast<IOleInPlaceActiveObject*>(this);
    if (IsEqualIID(iid, IID_IOleControl)) return static_cast<IOleControl*>(this);
    if (IsEqualIID(iid, IID_IViewObject) || IsEqualIID(iid, IID_IViewObject2)) return static_cast<IViewObject2*>(this);
    // Three bases bring in IPersist, and this branch answers for it.
    if (IsEqualIID(iid, IID_IPersist) || IsEqualIID(iid, IID_IPersistStreamInit))
        return static_cast<IPersistStreamInit*>(this);
    if (IsEqualIID(iid, IID_IPersistPropertyBag)) return static_cast<IPersistPropertyBag*>(this);
    if (IsEqualIID(iid, IID_IPersistStorage)) return static_cast<IPersistStorage*>(this);
    if (IsEqualIID(iid, IID_IQuickActivate)) return static_cast<IQuickActivate*>(this);
    return nullptr;
}

// Ambient properties ------------------------------------------------------

void OleControl::readAmbientUserMode() noexcept {
    // Remembered so that the sink hears only of a real change, not of every reread.
    const bool before = userMode_;
    // True stands unless the site gives a usable answer; a site without IDispatch or with a
    // failing property therefore counts as run time.
    userMode_ = true;
    if (const auto ambient = site_.query<IDispatch>()) {
        DISPPARAMS noArguments{};
        VARIANT value;
        VariantInit(&value);
        // The second test runs only if Invoke succeeded. It turns other types into VT_BOOL, for
        // example a VT_I4 of 0 into VARIANT_FALSE, which selects design mode.
        if (SUCCEEDED(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                      &noArguments, &value, nullptr, nullptr)) &&
            SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL)))
            userMode_ = V_BOOL(&value) != VARIANT_FALSE;
        // Needed on every path here, since a value that would not convert may still own a string
        // or an interface.
        VariantClear(&value);
    }
    // The face appears or goes: whoever shows the view draws it again.
    if (userMode_ != before && viewSink_) viewSink_->OnViewChange(DVASPECT_CONTENT, -1);
}

STDMETHODIMP OleControl::OnAmbientPropertyChange(DISPID id) noexcept {
    // DISPID_UNKNOWN names no single property, so UserMode may be among those that changed.
    if (id == DISPID_AMBIENT_USERMODE || id == DISPID_UNKNOWN) readAmbientUserMode();
    return S_OK;
}

// IOleObject ---------------------------------------------------------------

STDMETHODIMP OleControl::SetClientSite(IOleClientSite* site) noexcept {
    if (site_.get() != site) {
        // Must come before the site is replaced: the in-place site is told of the end while the
        // client site is still held.
        if (!site) InPlaceDeactivate();
        site_ = com_ptr<IOleClientSite>(site);
    }
    // Outside the test above, so a call with the same site still picks up a new UserMode; a null
    // site brings it back to true.
    readAmbientUserMode();
    return S_OK;
}

STDMETHODIMP OleControl::GetClientSite(IOleClientSite** site) noexcept {
    if (!site) return E_POINTER;
    site_.copyTo(site);
    return S_OK;
}

STDMETHODIMP OleControl::Close(DWORD) noexcept {
    // The in-place site hears first, then the advised sinks. The client site is kept, and a second
    // Close finds no in-place site left to notify.
    InPlaceDeactivate();
    if (adviseHolder_) adviseHolder_->SendOnClose();
    return S_OK;
}

STDMETHODIMP OleControl::GetMoniker(DWORD, DWORD, IMoniker** out) noexcept { return none(out); }

STDMETHODIMP OleControl::GetClipboardData(DWORD, IDataObject** out) noexcept { return none(out); }

HRESULT OleControl::activateInPlace(IOleClientSite* site) noexcept {
    // A held in-place site marks the control as active, so OnInPlaceActivate is not sent again.
    if (inPlaceSite_) return S_OK;
    com_ptr<IOleInPlaceSite> inPlace;
    if (site) site->QueryInterface(IID_IOleInPlaceSite, inPlace.put_void());
    // Without an in-place site there is nobody to tell: the control is
    // active all the same, having nothing to show.
    if (!inPlace) return S_OK;
    // CanInPlaceActivate says no with S_FALSE, which FAILED would let through.
    if (inPlace->CanInPlaceActivate() != S_OK) return E_FAIL;
    const HRESULT hr = inPlace->OnInPlaceActivate();
    if (FAILED(hr)) return hr;
    // Stored last, so a refused or failed activation leaves the member empty and a later verb can
    // try again.
    inPlaceSite_ = std::move(inPlace);
    return S_OK;
}

STDMETHODIMP OleControl::DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND, LPCRECT position) noexcept {
    // Taken before the verb is examined, so the rectangle is stored even if the verb is then
    // refused.
    if (position) position_ = *position;
    // The stored site is only the fallback for a caller that passes none.
    if (isActivation(verb)) return activateInPlace(activeSite ? activeSite : site_.get());
    switch (verb) {
        case OLEIVERB_HIDE:
        case OLEIVERB_DISCARDUNDOSTATE:
            return S_OK;
        case OLEIVERB_OPEN:
        case OLEIVERB_PROPERTIES:
            return E_NOTIMPL;
        default:
            // Verb 1 is answered with OLEOBJ_S_INVALIDVERB, which still counts as success, while
            // an unknown negative verb such as -8 fails with E_NOTIMPL.
            return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

STDMETHODIMP OleControl::EnumVerbs(IEnumOLEVERB** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    return OLEOBJ_E_NOVERBS;
}

// Forwarded so that embedding and persistence report the same class, null check included.
STDMETHODIMP OleControl::GetUserClassID(CLSID* out) noexcept { return GetClassID(out); }

STDMETHODIMP OleControl::GetUserType(DWORD, LPOLESTR* out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Success without a string: the caller is to look the name up in the registry.
    return OLE_S_USEREG;
}

STDMETHODIMP OleControl::SetExtent(DWORD aspect, SIZEL* size) noexcept {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // Both sides are checked before anything is stored, so a size of -1 by 500 changes nothing; 0
    // by 0 passes.
    if (size->cx < 0 || size->cy < 0) return E_INVALIDARG;
    extent_ = *size;
    return S_OK;
}

// Also the source for the IViewObject2 overload and GetContentExtent. Before any SetExtent it
// returns the default of 1455 by 820 HIMETRIC.
STDMETHODIMP OleControl::GetExtent(DWORD aspect, SIZEL* size) noexcept {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *size = extent_;
    return S_OK;
}

STDMETHODIMP OleControl::Advise(IAdviseSink* sink, DWORD* cookie) noexcept {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    // Made on demand and then kept, so later calls add their sinks to the same holder.
    if (!adviseHolder_) {
        const HRESULT hr = CreateOleAdviseHolder(adviseHolder_.put());
        if (FAILED(hr)) return hr;
    }
    return adviseHolder_->Advise(sink, cookie);
}

STDMETHODIMP OleControl::Unadvise(DWORD cookie) noexcept {
    // Without a holder no cookie was ever given out, so there is no connection to end.
    return adviseHolder_ ? adviseHolder_->Unadvise(cookie) : OLE_E_NOCONNECTION;
}

STDMETHODIMP OleControl::EnumAdvise(IEnumSTATDATA** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // With no holder yet, the caller gets S_OK and a null enumerator, and must test the pointer.
    return adviseHolder_ ? adviseHolder_->EnumAdvise(out) : S_OK;
}

STDMETHODIMP OleControl::GetMiscStatus(DWORD aspect, DWORD* status) noexcept {
    // Aspects other than content succeed with a status of 0.
    if (!status) return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? contentMiscStatus : 0;
    return S_OK;
}

// In-place ------------------------------------------------------------------

STDMETHODIMP OleControl::GetWindow(HWND* window) noexcept {
    if (!window) return E_POINTER;
    *window = nullptr;
    return E_FAIL;
}

STDMETHODIMP OleControl::InPlaceDeactivate() noexcept {
    // The site may release the control from inside; it is off our hands first.
    if (const auto site = std::move(inPlaceSite_)) site->OnInPlaceDeactivate();
    return S_OK;
}

STDMETHODIMP OleControl::SetObjectRects(LPCRECT position, LPCRECT) noexcept {
    if (!position) return E_POINTER;
    // A copy, so the container may reuse its rectangle after the call.
    position_ = *position;
    return S_OK;
}

// IOleControl ---------------------------------------------------------------

STDMETHODIMP OleControl::GetControlInfo(CONTROLINFO* info) noexcept {
    if (!info) return E_POINTER;
    // The caller must fill in cb beforehand; a larger structure passes, and only the three fields
    // below are written.
    if (info->cb < sizeof(CONTROLINFO)) return E_INVALIDARG;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}

STDMETHODIMP OleControl::FreezeEvents(WINBOOL) noexcept {
    // Events carry messages, which a frozen container would otherwise lose
    // for good: they are raised all the same.
    return S_OK;
}

// IViewObject2 --------------------------------------------------------------

STDMETHODIMP OleControl::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                              WINBOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) noexcept {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // Checked ahead of UserMode, so a missing context or rectangle is an error even when nothing
    // would be drawn.
    if (!dc || !bounds) return E_INVALIDARG;
    if (!userMode_) drawDesignFace(dc, RECT{bounds->left, bounds->top, bounds->right, bounds->bottom});
    return S_OK;
}

STDMETHODIMP OleControl::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Tells the container that there is no palette to realize, without reporting a failure.
    return S_FALSE;
}

STDMETHODIMP OleControl::Freeze(DWORD, LONG, void*, DWORD* out) noexcept {
    if (!out) return E_POINTER;
    *out = 0;
    return E_NOTIMPL;
}

STDMETHODIMP OleControl::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) noexcept {
    // Replaces the earlier sink, so there is one at a time; null removes it.
    viewSink_ = com_ptr<IAdviseSink>(sink);
    viewAspects_ = aspects;
    viewFlags_ = flags;
    return S_OK;
}

STDMETHODIMP OleControl::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) noexcept {
    // Each out pointer is optional, and a caller may ask for just the part it wants.
    if (aspects) *aspects = viewAspects_;
    if (flags) *flags = viewFlags_;
    if (sink) viewSink_.copyTo(sink);
    return S_OK;
}

STDMETHODIMP OleControl::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) noexcept {
    // Resolves to the two-argument IOleObject overload, so both interfaces report one extent.
    return GetExtent(aspect, size);
}

// Persistence ---------------------------------------------------------------

STDMETHODIMP OleControl::GetClassID(CLSID* out) noexcept {
    if (!out) return E_POINTER;
    *out = CLSID_uctrlKVOS;
    return S_OK;
}

STDMETHODIMP OleControl::GetSizeMax(ULARGE_INTEGER* size) noexcept {
    if (!size) return E_POINTER;
    // Save writes nothing, so zero bytes are enough.
    size->QuadPart = 0;
    return S_OK;
}

// IQuickActivate ------------------------------------------------------------

DWORD OleControl::viewStatus() const noexcept {
    // The face covers its whole area; at run time there is none.
    return userMode_ ? 0 : VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
}

STDMETHODIMP OleControl::QuickActivate(QACONTAINER* container, QACONTROL* control) noexcept {
    if (!container || !control) return E_POINTER;
    // Containers of older headers hand shorter structures; the control
    // reads and writes only what every one of them holds.
    if (container->cbSize < offsetof(QACONTAINER, colorFore) ||
        control->cbSize < offsetof(QACONTROL, dwPointerActivationPolicy))
        return E_INVALIDARG;
    site_ = com_ptr<IOleClientSite>(container->pClientSite);
    // UserMode comes from the container's flags, so the site is not queried here and no view
    // change is raised. It must be set before viewStatus reads it below.
    userMode_ = (container->dwAmbientFlags & QACONTAINER_USERMODE) != 0;
    // A missing sink leaves the one already set in place.
    if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);

    control->dwMiscStatus = contentMiscStatus;
    control->dwViewStatus = viewStatus();
    // Cleared before any advice, so without an event sink the container reads 0 as no connection.
    control->dwEventCookie = 0;
    control->dwPropNotifyCookie = 0;
    // A shorter structure that passed the size check may end before this field, and writing it
    // then would overrun the caller's memory.
    if (control->cbSize >= sizeof(QACONTROL)) control->dwPointerActivationPolicy = 0;
    // Comes last, when the other results are already filled in; a failed advice becomes the result
    // of the whole call.
    if (container->pUnkEventSink) {
        const HRESULT hr = eventPoint().Advise(container->pUnkEventSink, &control->dwEventCookie);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Fixes the aspect to content, so only a null or negative size can fail.
STDMETHODIMP OleControl::SetContentExtent(LPSIZEL size) noexcept { return SetExtent(DVASPECT_CONTENT, size); }

STDMETHODIMP OleControl::GetContentExtent(LPSIZEL size) noexcept { return GetExtent(DVASPECT_CONTENT, size); }

}  // namespace kvos::com
