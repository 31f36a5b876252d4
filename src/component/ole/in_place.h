// IOleInPlaceObject and IOleInPlaceActiveObject: in-place activation of a
// control that has no window.
#pragma once

#include "component/ole/state.h"

namespace kvos::com {

// Answers the in-place activation calls for a control without a window. Deactivation and the
// object rectangle go to the shared state behind ole(), and the remaining calls get fixed answers.
// Activation itself begins in OleObjectPart::DoVerb, which fills the in-place site that
// InPlaceDeactivate lets go.
class InPlacePart : public IOleInPlaceObject, public IOleInPlaceActiveObject, protected OlePart {
public:
    // Both interfaces are IOleWindow.
    void* interfaceFor(REFIID iid) noexcept;

    // IOleWindow: there is no window.
    STDMETHODIMP GetWindow(HWND* window) noexcept override { return none(window, E_FAIL); }
    STDMETHODIMP ContextSensitiveHelp(WINBOOL) noexcept override { return E_NOTIMPL; }

    // IOleInPlaceObject
    STDMETHODIMP InPlaceDeactivate() noexcept override {
        ole().deactivateInPlace();
        return S_OK;
    }
    STDMETHODIMP UIDeactivate() noexcept override { return S_OK; }
    // The rectangle is copied, so the caller's need not outlive the call; the clip rectangle is
    // ignored.
    STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT) noexcept override {
        if (!position) return E_POINTER;
        ole().setPosition(*position);
        return S_OK;
    }
    STDMETHODIMP ReactivateAndUndo() noexcept override { return INPLACE_E_NOTUNDOABLE; }

    // IOleInPlaceActiveObject
    STDMETHODIMP TranslateAccelerator(LPMSG) noexcept override { return S_FALSE; }
    STDMETHODIMP OnFrameWindowActivate(WINBOOL) noexcept override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(WINBOOL) noexcept override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, WINBOOL) noexcept override { return S_OK; }
    STDMETHODIMP EnableModeless(WINBOOL) noexcept override { return S_OK; }

protected:
    // Protected and not virtual: nobody can delete the object through this part, whose lifetime
    // belongs to the deriving object.
    ~InPlacePart() = default;
};

// IOleWindow is a base of both interfaces, so a cast straight to it would be ambiguous; the
// IOleInPlaceObject branch is the fixed choice. No reference is taken, and null means the
// interface is not among these.
inline void* InPlacePart::interfaceFor(REFIID iid) noexcept {
    if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceObject))
        return static_cast<IOleInPlaceObject*>(this);
    if (IsEqualIID(iid, IID_IOleInPlaceActiveObject)) return static_cast<IOleInPlaceActiveObject*>(this);
    return nullptr;
}

}  // namespace kvos::com
