// What the control's OLE interfaces share: the site and what it told the
// control, the view's sink, the extent, and the steps more than one of the
// interfaces takes. The control has nothing to persist and no window; at
// run time it is invisible, on a form being designed it draws its face.
// Each interface group is a mixin of its own (object.h, in_place.h,
// ambient.h, view.h, persistence.h, quick_activate.h) that reaches this
// state through OlePart::ole(), which the control object answers once.
#pragma once

#include "component/com_headers.h"

namespace kvos::com {

// The control's size on a form: 825 by 465 twips, in HIMETRIC.
inline constexpr SIZEL contentExtent{825 * 2540 / 1440, 465 * 2540 / 1440};

class OleControlState {
public:
    // Ambient UserMode as the site last told it: true without a site.
    bool userMode() const noexcept { return userMode_; }
    DWORD contentMiscStatus() const noexcept;
    const CLSID& classId() const noexcept;

    IOleClientSite* site() const noexcept { return site_.get(); }
    void setSite(IOleClientSite* site) noexcept { site_ = com_ptr<IOleClientSite>(site); }
    // Asks the site for UserMode again; the view hears when the face
    // appears or goes.
    void readAmbientUserMode() noexcept;
    // UserMode as a container told it in advance.
    void setUserMode(bool userMode) noexcept { userMode_ = userMode; }

    HRESULT activateInPlace(IOleClientSite* site) noexcept;
    void deactivateInPlace() noexcept;
    void setPosition(const RECT& position) noexcept { position_ = position; }

    HRESULT setExtent(DWORD aspect, const SIZEL* size) noexcept;
    HRESULT getExtent(DWORD aspect, SIZEL* size) const noexcept;

    void setViewSink(DWORD aspects, DWORD flags, IAdviseSink* sink) noexcept;
    HRESULT getViewSink(DWORD* aspects, DWORD* flags, IAdviseSink** sink) const noexcept;

    // The sinks advised through IOleObject, made on the first advice.
    IOleAdviseHolder* adviseHolder() const noexcept { return adviseHolder_.get(); }
    HRESULT makeAdviseHolder() noexcept;

private:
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

// The base of each OLE mixin: the state they share, held by the object.
class OlePart {
protected:
    ~OlePart() = default;
    virtual OleControlState& ole() noexcept = 0;
    virtual const OleControlState& ole() const noexcept = 0;
};

// An out pointer for something the control does not have.
template <class I>
HRESULT none(I** out, HRESULT answer = E_NOTIMPL) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    return answer;
}

}  // namespace kvos::com
