// IQuickActivate: a container's site, ambient flags and sinks in one call.
#pragma once

#include "component/ole/state.h"

namespace kvos::com {

class QuickActivatePart : public IQuickActivate, protected OlePart {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, IID_IQuickActivate) != FALSE; }

    STDMETHODIMP QuickActivate(QACONTAINER* container, QACONTROL* control) noexcept override;
    STDMETHODIMP SetContentExtent(LPSIZEL size) noexcept override { return ole().setExtent(DVASPECT_CONTENT, size); }
    STDMETHODIMP GetContentExtent(LPSIZEL size) noexcept override { return ole().getExtent(DVASPECT_CONTENT, size); }

protected:
    ~QuickActivatePart() = default;

    // The point the container's event sink is advised on.
    virtual IConnectionPoint& eventPoint() noexcept = 0;
};

}  // namespace kvos::com
