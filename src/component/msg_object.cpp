/*
 * Exposes one message record through COM properties and through Decode and Encode, which work on
 * that same record. Text goes through getText and putText, which turn exceptions into HRESULTs
 * with error info; numbers are copied directly, as nothing there can throw. What a setter stores
 * is therefore what the next Encode works from.
 */
#include "component/msg_object.h"

#include "component/class_table.h"

#include "component/members.h"

namespace kvos::com {

// Looked up in the class table on the first call and shared by all objects of the class
// afterwards.
const ErrorSource& MsgObject::errorSource() noexcept {
    static const ErrorSource source = errorSourceOf(classEntry(CLSID_clsMsg));
    return source;
}

STDMETHODIMP MsgObject::get_LocalName(BSTR* value) noexcept { return getText(errorSource(), value, msg_.LocalName); }
STDMETHODIMP MsgObject::put_LocalName(BSTR value) noexcept { return putText(errorSource(), msg_.LocalName, value); }
STDMETHODIMP MsgObject::get_LocalHwnd(LONG* value) noexcept { return getNumber(value, msg_.LocalHwnd); }
STDMETHODIMP MsgObject::put_LocalHwnd(LONG value) noexcept { msg_.LocalHwnd = value; return S_OK; }
STDMETHODIMP MsgObject::get_LocalConId(LONG* value) noexcept { return getNumber(value, msg_.LocalConId); }
STDMETHODIMP MsgObject::put_LocalConId(LONG value) noexcept { msg_.LocalConId = value; return S_OK; }
STDMETHODIMP MsgObject::get_RemoteName(BSTR* value) noexcept { return getText(errorSource(), value, msg_.RemoteName); }
STDMETHODIMP MsgObject::put_RemoteName(BSTR value) noexcept { return putText(errorSource(), msg_.RemoteName, value); }
STDMETHODIMP MsgObject::get_RemoteHwnd(LONG* value) noexcept { return getNumber(value, msg_.RemoteHwnd); }
STDMETHODIMP MsgObject::put_RemoteHwnd(LONG value) noexcept { msg_.RemoteHwnd = value; return S_OK; }
STDMETHODIMP MsgObject::get_RemoteConId(LONG* value) noexcept { return getNumber(value, msg_.RemoteConId); }
STDMETHODIMP MsgObject::put_RemoteConId(LONG value) noexcept { msg_.RemoteConId = value; return S_OK; }
STDMETHODIMP MsgObject::get_DataType(LONG* value) noexcept { return getNumber(value, msg_.DataType); }
STDMETHODIMP MsgObject::put_DataType(LONG value) noexcept { msg_.DataType = value; return S_OK; }
STDMETHODIMP MsgObject::get_data(BSTR* value) noexcept { return getText(errorSource(), value, msg_.data); }
STDMETHODIMP MsgObject::put_data(BSTR value) noexcept { return putText(errorSource(), msg_.data, value); }

STDMETHODIMP MsgObject::Decode(LONG* msgDataType, BSTR* msgData) noexcept {
    // Both pointers are checked before Decode runs: a null one throws E_POINTER inside guarded,
    // and the record is not touched.
    return guarded(errorSource(), [&] { msg_.Decode(required(msgDataType), textOf(required(msgData))); });
}

STDMETHODIMP MsgObject::Encode(BSTR* result) noexcept {
    return guarded(errorSource(), [&] {
        BSTR& slot = required(result);
        slot = nullptr;
        // Encode runs inside the guarded body for a reason: as an argument to getText it would be
        // evaluated outside the guard, and an exception would end the process at this noexcept
        // method. The slot is already null if encoding or allocation fails.
        slot = allocBstr(msg_.Encode());
    });
}

}  // namespace kvos::com
