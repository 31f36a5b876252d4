// clsConnection: a connection record, shared with the thread's registry.
// A record has one wrapper at a time, so that the same record compares equal
// however it was reached.
#pragma once

#include <memory>

#include "component/class_info.h"
#include "component/com_object.h"
#include "component/error_info.h"
#include "connection/clsConnection.h"

namespace kvos::com {

// Answered by our own wrappers only: how the control finds the record behind
// a _clsConnection it is handed.
MIDL_INTERFACE("daa89c0a-be41-45a8-8c0f-4dbad99e7f15")
IConnectionRecord : public IUnknown {
    virtual std::shared_ptr<kvos::clsConnection> sharedRecord() const noexcept = 0;
};

}  // namespace kvos::com

__CRT_UUID_DECL(kvos::com::IConnectionRecord, 0xdaa89c0a, 0xbe41, 0x45a8, 0x8c, 0x0f, 0x4d, 0xba, 0xd9, 0x9e, 0x7f, 0x15)

namespace kvos::com {

class ConnectionObject final
    : public ComponentObject<ConnectionObject, Dispatch<_clsConnection>, SupportErrorInfo<_clsConnection>,
                             ProvideClassInfo<::clsConnection>, IConnectionRecord> {
public:
    static const ErrorSource& errorSource() noexcept;

    // The record's wrapper: the live one, or a new one.
    static com_ptr<_clsConnection> wrap(std::shared_ptr<kvos::clsConnection> record);
    // The record behind a caller's object; E_INVALIDARG for an object that
    // is not one of ours.
    static std::shared_ptr<kvos::clsConnection> recordOf(_clsConnection* connection);

    explicit ConnectionObject(std::shared_ptr<kvos::clsConnection> record) noexcept : record_(std::move(record)) {}
    ~ConnectionObject();

    std::shared_ptr<kvos::clsConnection> sharedRecord() const noexcept override { return record_; }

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
    STDMETHODIMP get_MsgSend(LONG* value) noexcept override;
    STDMETHODIMP put_MsgSend(LONG value) noexcept override;
    STDMETHODIMP get_MsgReceived(LONG* value) noexcept override;
    STDMETHODIMP put_MsgReceived(LONG value) noexcept override;
    STDMETHODIMP get_State(LONG* value) noexcept override;
    STDMETHODIMP put_State(LONG value) noexcept override;
    STDMETHODIMP get_HBmsgSend(SHORT* value) noexcept override;
    STDMETHODIMP put_HBmsgSend(SHORT value) noexcept override;
    STDMETHODIMP get_HBmsgRec(SHORT* value) noexcept override;
    STDMETHODIMP put_HBmsgRec(SHORT value) noexcept override;
    STDMETHODIMP get_HBticks(SHORT* value) noexcept override;
    STDMETHODIMP put_HBticks(SHORT value) noexcept override;
    STDMETHODIMP clear() noexcept override;
    STDMETHODIMP incMsgSend(VARIANT* result) noexcept override;
    STDMETHODIMP incMsgRec(VARIANT* result) noexcept override;

private:
    std::shared_ptr<kvos::clsConnection> record_;
};

}  // namespace kvos::com
