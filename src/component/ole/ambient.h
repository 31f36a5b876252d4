// IOleControl: what the container tells the control about its ambient
// properties, and the control's keyboard interface (it has none).
#pragma once

#include "component/ole/state.h"

namespace kvos::com {

class AmbientPart : public IOleControl, protected OlePart {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, IID_IOleControl) != FALSE; }

    STDMETHODIMP GetControlInfo(CONTROLINFO* info) noexcept override {
        if (!info) return E_POINTER;
        if (info->cb < sizeof(CONTROLINFO)) return E_INVALIDARG;
        info->hAccel = nullptr;
        info->cAccel = 0;
        info->dwFlags = 0;
        return S_OK;
    }
    STDMETHODIMP OnMnemonic(MSG*) noexcept override { return S_OK; }
    STDMETHODIMP OnAmbientPropertyChange(DISPID id) noexcept override {
        if (id == DISPID_AMBIENT_USERMODE || id == DISPID_UNKNOWN) ole().readAmbientUserMode();
        return S_OK;
    }
    // Events carry messages, which a frozen container would otherwise lose
    // for good: they are raised all the same.
    STDMETHODIMP FreezeEvents(WINBOOL) noexcept override { return S_OK; }

protected:
    ~AmbientPart() = default;
};

}  // namespace kvos::com
