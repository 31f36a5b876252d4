// clsMsg: a message record of the caller's own.
#pragma once

#include "component/class_info.h"
#include "component/com_object.h"
#include "component/error_info.h"
#include "message/clsMsg.h"

namespace kvos::com {

// The class passes itself to its base as a template argument. Two similar names meet here: _clsMsg
// is the interface it implements, while the global ::clsMsg is the type given to ProvideClassInfo.
class MsgObject final
    : public ComponentObject<MsgObject, Dispatch<_clsMsg>, SupportErrorInfo<_clsMsg>, ProvideClassInfo<::clsMsg>> {
public:
    static const ErrorSource& errorSource() noexcept;

    // All overrides are noexcept, so a body that can throw has to catch within itself. A text
    // getter hands out a newly allocated BSTR, which the caller frees.
    STDMETHODIMP get_LocalName(BSTR* value) noexcept override;
    STDMETHODIMP put_LocalName(BSTR value) noexcept override;
    STDMETHODIMP get_LocalHwnd(LONG* value) noexcept override;
    STDMETHODIMP put_LocalHwnd(LONG value) noexcept override;
    STDMETHODIMP get_LocalConId(LONG* value) noexcept override;
    STDMETHODIMP put_LocalConId(LONG value) noexcept override;
    STDMETHODIMP get_RemoteName(BSTR* value) noexcept override;
    STDMETHODIMP put_RemoteName(BSTR value) noexcept override;
    STDMETHODIMP get_RemoteHwnd(LONG* value) noexcept override;
    STDMETHODIMP put_RemoteHwnd(LONG value) noexcept override;
    STDMETHODIMP get_RemoteConId(LONG* value) noexcept override;
    STDMETHODIMP put_RemoteConId(LONG value) noexcept override;
    STDMETHODIMP get_DataType(LONG* value) noexcept override;
    STDMETHODIMP put_DataType(LONG value) noexcept override;
    STDMETHODIMP get_data(BSTR* value) noexcept override;
    STDMETHODIMP put_data(BSTR value) noexcept override;
    STDMETHODIMP Decode(LONG* msgDataType, BSTR* msgData) noexcept override;
    STDMETHODIMP Encode(BSTR* result) noexcept override;

private:
    // Held by value, so each object has its own record, which lives and dies with it. The kvos::
    // type is the plain record, distinct from the global ::clsMsg.
    kvos::clsMsg msg_;
};

}  // namespace kvos::com
