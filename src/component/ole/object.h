// IOleObject: embedding in a container, verbs, extent and advice.
#pragma once

#include "component/ole/state.h"

namespace kvos::com {

// Presents the control to its container as an embedded object. Calls that depend on the site, the
// extent or the advised sinks go through ole() to state shared with the other parts, while
// services the control lacks are refused here through none(), which clears the out pointer first.
// SetHostNames, Update and IsUpToDate succeed without doing anything.
class OleObjectPart : public IOleObject, protected OlePart {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, IID_IOleObject) != FALSE; }

    STDMETHODIMP SetClientSite(IOleClientSite* site) noexcept override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) noexcept override;
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) noexcept override { return S_OK; }
    STDMETHODIMP Close(DWORD saveOption) noexcept override;
    STDMETHODIMP SetMoniker(DWORD, IMoniker*) noexcept override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** out) noexcept override { return none(out); }
    STDMETHODIMP InitFromData(IDataObject*, WINBOOL, DWORD) noexcept override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject** out) noexcept override { return none(out); }
    STDMETHODIMP DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND, LPCRECT position) noexcept override;
    // There is no verb list to enumerate, yet DoVerb still accepts the predefined activation
    // verbs.
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** out) noexcept override { return none(out, OLEOBJ_E_NOVERBS); }
    STDMETHODIMP Update() noexcept override { return S_OK; }
    STDMETHODIMP IsUpToDate() noexcept override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID* out) noexcept override;
    // OLE_S_USEREG is a success code that sends the caller to the registry for the name; the
    // string stays null, so testing with SUCCEEDED alone is not enough.
    STDMETHODIMP GetUserType(DWORD, LPOLESTR* out) noexcept override { return none(out, OLE_S_USEREG); }
    // The same extent is served by IViewObject2 and IQuickActivate, so a size set here shows there
    // as well.
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) noexcept override { return ole().setExtent(aspect, size); }
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) noexcept override { return ole().getExtent(aspect, size); }
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) noexcept override;
    STDMETHODIMP Unadvise(DWORD cookie) noexcept override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** out) noexcept override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) noexcept override;
    STDMETHODIMP SetColorScheme(LOGPALETTE*) noexcept override { return E_NOTIMPL; }

protected:
    ~OleObjectPart() = default;
};

}  // namespace kvos::com
