/*
 * Holds the steps behind the OLE mixins, so that interfaces with overlapping calls act on one
 * site, extent and view sink. A site brings UserMode, a change of UserMode notifies the view sink,
 * and activation keeps an in-place site until deactivateInPlace gives it up.
 */
#include "component/ole/state.h"

#include "component/class_table.h"

namespace kvos::com {

DWORD OleControlState::contentMiscStatus() const noexcept { return classEntry(classId()).contentMiscStatus; }

const CLSID& OleControlState::classId() const noexcept { return CLSID_uctrlKVOS; }

void OleControlState::readAmbientUserMode() noexcept {
    const bool before = userMode_;
    // The default is set before asking: no site, no IDispatch, a failed Invoke or a value that
    // will not convert all end as true.
    userMode_ = true;
    if (const auto ambient = site_.query<IDispatch>()) {
        DISPPARAMS noArguments{};
        winutil::unique_variant value;
        // The value is converted in place, so a container may answer with another type: a VT_I4 of
        // 1 becomes VARIANT_TRUE.
        if (SUCCEEDED(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                      &noArguments, value.addressof(), nullptr, nullptr)) &&
            SUCCEEDED(VariantChangeType(value.addressof(), value.addressof(), 0, VT_BOOL)))
            userMode_ = V_BOOL(value.addressof()) != VARIANT_FALSE;
    }
    // The face appears or goes: whoever shows the view draws it again.
    if (userMode_ != before && viewSink_) viewSink_->OnViewChange(DVASPECT_CONTENT, -1);
}

HRESULT OleControlState::activateInPlace(IOleClientSite* site) noexcept {
    // A repeated activation must not notify the site twice.
    if (inPlaceSite_) return S_OK;
    com_ptr<IOleInPlaceSite> inPlace;
    if (site) site->QueryInterface(IID_IOleInPlaceSite, inPlace.put_void());
    // Without an in-place site there is nobody to tell: the control is
    // active all the same, having nothing to show.
    if (!inPlace) return S_OK;
    // S_FALSE is a refusal but also a success code, hence the comparison with S_OK.
    if (inPlace->CanInPlaceActivate() != S_OK) return E_FAIL;
    RETURN_IF_FAILED(inPlace->OnInPlaceActivate());
    // Kept only after the site accepted, so deactivateInPlace never notifies one that refused.
    inPlaceSite_ = std::move(inPlace);
    return S_OK;
}

void OleControlState::deactivateInPlace() noexcept {
    // The site may release the control from inside; it is off our hands first.
    if (const auto site = std::move(inPlaceSite_)) site->OnInPlaceDeactivate();
}

HRESULT OleControlState::setExtent(DWORD aspect, const SIZEL* size) noexcept {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // Zero is allowed; a negative side is refused and the old extent stays.
    if (size->cx < 0 || size->cy < 0) return E_INVALIDARG;
    extent_ = *size;
    return S_OK;
}

// Until a container sets a size this gives the default, which integer division makes 1455 by 820.
HRESULT OleControlState::getExtent(DWORD aspect, SIZEL* size) const noexcept {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *size = extent_;
    return S_OK;
}

void OleControlState::setViewSink(DWORD aspects, DWORD flags, IAdviseSink* sink) noexcept {
    // A null sink ends the notifications.
    viewSink_ = com_ptr<IAdviseSink>(sink);
    viewAspects_ = aspects;
    viewFlags_ = flags;
}

HRESULT OleControlState::getViewSink(DWORD* aspects, DWORD* flags, IAdviseSink** sink) const noexcept {
    if (aspects) *aspects = viewAspects_;
    if (flags) *flags = viewFlags_;
    if (sink) viewSink_.copyTo(sink);
    return S_OK;
}

HRESULT OleControlState::makeAdviseHolder() noexcept {
    if (adviseHolder_) return S_OK;
    return CreateOleAdviseHolder(adviseHolder_.put());
}

}  // namespace kvos::com
