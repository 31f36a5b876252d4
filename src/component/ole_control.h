// The side of uctrlKVOS that containers talk to: embedding, in-place
// activation, ambient properties, drawing, persistence and quick
// activation. The control has nothing to persist and no window; at run time
// it is invisible, on a form being designed it draws its face.
#pragma once

#include "component/com_ptr.h"

namespace kvos::com {

// OLEMISC for DVASPECT_CONTENT, as the registry also states it.
inline constexpr DWORD contentMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
                                           OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INVISIBLEATRUNTIME |
                                           OLEMISC_NOUIACTIVATE | OLEMISC_SETCLIENTSITEFIRST;
static_assert(contentMiscStatus == 0x24591);

// The control's size on a form: 825 by 465 twips, in HIMETRIC.
inline constexpr SIZEL contentExtent{825 * 2540 / 1440, 465 * 2540 / 1440};

// A base of the control's COM object, which lists it among its interfaces
// and answers QueryInterface for the ones named here through interfaceFor.
class OleControl : public IOleObject,
                   public IOleInPlaceObject,
                   public IOleInPlaceActiveObject,
                   public IOleControl,
                   public IViewObject2,
                   public IPersistStreamInit,
                   public IPersistPropertyBag,
                   public IPersistStorage,
                   public IQuickActivate {
public:
    // This object's interface for iid, without a reference, or null.
    void* interfaceFor(REFIID iid) noexcept;

    // Ambient UserMode as the site last told it: true without a site.
    bool userMode() const noexcept { return userMode_; }

    // IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite* site) noexcept override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) noexcept override;
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) noexcept override { return S_OK; }
    STDMETHODIMP Close(DWORD saveOption) noexcept override;
    STDMETHODIMP SetMoniker(DWORD, IMoniker*) noexcept override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** out) noexcept override;
    STDMETHODIMP InitFromData(IDataObject*, WINBOOL, DWORD) noexcept override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject** out) noexcept override;
    STDMETHODIMP DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND, LPCRECT position) noexcept override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** out) noexcept override;
    STDMETHODIMP Update() noexcept override { return S_OK; }
    STDMETHODIMP IsUpToDate() noexcept override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID* out) noexcept override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR* out) noexcept override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) noexcept override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) noexcept override;
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) noexcept override;
    STDMETHODIMP Unadvise(DWORD cookie) noexcept override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** out) noexcept override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) noexcept override;
    STDMETHODIMP SetColorScheme(LOGPALETTE*) noexcept override { return E_NOTIMPL; }

    // IOleWindow, for both in-place interfaces: there is no window.
    STDMETHODIMP GetWindow(HWND* window) noexcept override;
    STDMETHODIMP ContextSensitiveHelp(WINBOOL) noexcept override { return E_NOTIMPL; }

    // IOleInPlaceObject
    STDMETHODIMP InPlaceDeactivate() noexcept override;
    STDMETHODIMP UIDeactivate() noexcept override { return S_OK; }
    STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT clip) noexcept override;
    STDMETHODIMP ReactivateAndUndo() noexcept override { return INPLACE_E_NOTUNDOABLE; }

    // IOleInPlaceActiveObject
    STDMETHODIMP TranslateAccelerator(LPMSG) noexcept override { return S_FALSE; }
    STDMETHODIMP OnFrameWindowActivate(WINBOOL) noexcept override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(WINBOOL) noexcept override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, WINBOOL) noexcept override { return S_OK; }
    STDMETHODIMP EnableModeless(WINBOOL) noexcept override { return S_OK; }

    // IOleControl
    STDMETHODIMP GetControlInfo(CONTROLINFO* info) noexcept override;
    STDMETHODIMP OnMnemonic(MSG*) noexcept override { return S_OK; }
    STDMETHODIMP OnAmbientPropertyChange(DISPID id) noexcept override;
    STDMETHODIMP FreezeEvents(WINBOOL freeze) noexcept override;

    // IViewObject2
    STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device, HDC targetInfo, HDC dc,
                      LPCRECTL bounds, LPCRECTL metafileBounds, WINBOOL(STDMETHODCALLTYPE* carryOn)(ULONG_PTR),
                      ULONG_PTR carryOnArgument) noexcept override;
    STDMETHODIMP GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** out) noexcept override;
    STDMETHODIMP Freeze(DWORD, LONG, void*, DWORD* out) noexcept override;
    STDMETHODIMP Unfreeze(DWORD) noexcept override { return OLE_E_NOCONNECTION; }
    STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) noexcept override;
    STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) noexcept override;
    STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) noexcept override;

    // IPersist, IPersistStreamInit, IPersistPropertyBag, IPersistStorage:
    // the control has no state of its own to keep.
    STDMETHODIMP GetClassID(CLSID* out) noexcept override;
    STDMETHODIMP IsDirty() noexcept override { return S_FALSE; }
    STDMETHODIMP InitNew() noexcept override { return S_OK; }
    STDMETHODIMP Load(LPSTREAM stream) noexcept override { return stream ? S_OK : E_POINTER; }
    STDMETHODIMP Save(LPSTREAM stream, WINBOOL) noexcept override { return stream ? S_OK : E_POINTER; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) noexcept override;
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog*) noexcept override { return bag ? S_OK : E_POINTER; }
    STDMETHODIMP Save(IPropertyBag* bag, WINBOOL, WINBOOL) noexcept override { return bag ? S_OK : E_POINTER; }
    STDMETHODIMP InitNew(IStorage* storage) noexcept override { return storage ? S_OK : E_POINTER; }
    STDMETHODIMP Load(IStorage* storage) noexcept override { return storage ? S_OK : E_POINTER; }
    STDMETHODIMP Save(IStorage* storage, WINBOOL) noexcept override { return storage ? S_OK : E_POINTER; }
    STDMETHODIMP SaveCompleted(IStorage*) noexcept override { return S_OK; }
    STDMETHODIMP HandsOffStorage() noexcept override { return S_OK; }

    // IQuickActivate
    STDMETHODIMP QuickActivate(QACONTAINER* container, QACONTROL* control) noexcept override;
    STDMETHODIMP SetContentExtent(LPSIZEL size) noexcept override;
    STDMETHODIMP GetContentExtent(LPSIZEL size) noexcept override;

protected:
    OleControl() = default;
    ~OleControl() = default;

    // The point the container's event sink is advised on.
    virtual IConnectionPoint& eventPoint() noexcept = 0;

private:
    void readAmbientUserMode() noexcept;
    HRESULT activateInPlace(IOleClientSite* site) noexcept;
    DWORD viewStatus() const noexcept;

    com_ptr<IOleClientSite> site_;
    com_ptr<IOleInPlaceSite> inPlaceSite_;
    com_ptr<IOleAdviseHolder> adviseHolder_;
    com_ptr<IAdviseSink> viewSink_;
    DWORD viewAspects_ = 0;
    DWORD viewFlags_ = 0;
    SIZEL extent_ = contentExtent;
    RECT position_{};
    bool userMode_ = true;
};

}  // namespace kvos::com
