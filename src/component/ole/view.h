// IViewObject2: the face on a form being designed, nothing at run time.
#pragma once

#include "component/ole/state.h"

namespace kvos::com {

// Serves the container's drawing side. Draw depends on UserMode in the shared state, and the sink
// stored by SetAdvise is the one readAmbientUserMode notifies when that mode flips.
class ViewPart : public IViewObject2, protected OlePart {
public:
    static bool answers(REFIID iid) noexcept {
        // IViewObject2 derives from IViewObject, so one pointer serves both identifiers.
        return IsEqualIID(iid, IID_IViewObject) || IsEqualIID(iid, IID_IViewObject2);
    }

    STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device, HDC targetInfo, HDC dc,
                      LPCRECTL bounds, LPCRECTL metafileBounds, WINBOOL(STDMETHODCALLTYPE* carryOn)(ULONG_PTR),
                      ULONG_PTR carryOnArgument) noexcept override;
    STDMETHODIMP GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** out) noexcept override {
        // S_FALSE with a null palette says that there is no colour set to report.
        return none(out, S_FALSE);
    }
    STDMETHODIMP Freeze(DWORD, LONG, void*, DWORD* out) noexcept override {
        if (!out) return E_POINTER;
        *out = 0;
        return E_NOTIMPL;
    }
    // Freeze hands out no key but 0 and fails, so no key given here can be valid.
    STDMETHODIMP Unfreeze(DWORD) noexcept override { return OLE_E_NOCONNECTION; }
    STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) noexcept override {
        ole().setViewSink(aspects, flags, sink);
        return S_OK;
    }
    STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) noexcept override {
        return ole().getViewSink(aspects, flags, sink);
    }
    // Reads the extent that IOleObject::SetExtent stores; index and device make no difference.
    STDMETHODIMP GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) noexcept override {
        return ole().getExtent(aspect, size);
    }

protected:
    ~ViewPart() = default;
};

}  // namespace kvos::com
