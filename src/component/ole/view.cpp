/*
 * Draws the design-time face into the container's device context, and succeeds without drawing
 * when UserMode is true.
 */
#include "component/ole/view.h"

#include "component/design_face.h"

namespace kvos::com {

STDMETHODIMP ViewPart::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                            WINBOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) noexcept {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // Checked in both modes, so bad arguments fail at run time too.
    if (!dc || !bounds) return E_INVALIDARG;
    if (!ole().userMode()) drawDesignFace(dc, RECT{bounds->left, bounds->top, bounds->right, bounds->bottom});
    return S_OK;
}

}  // namespace kvos::com
