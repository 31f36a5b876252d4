// clsConnections: the thread's registry of connection records, and the
// IEnumVARIANT that For Each walks it with.
#pragma once

#include <memory>

#include "component/class_info.h"
#include "component/com_object.h"
#include "component/error_info.h"
#include "control/modWM.h"

namespace kvos::com {

class ConnectionsObject final
    : public ComponentObject<ConnectionsObject, Dispatch<_clsConnections>, SupportErrorInfo<_clsConnections>,
                             ProvideClassInfo<::clsConnections>> {
public:
    static const ErrorSource& errorSource() noexcept;

    explicit ConnectionsObject(std::shared_ptr<kvos::ModWM> state) noexcept : state_(std::move(state)) {}

    STDMETHODIMP Add(LONG* ConId, _clsConnection** result) noexcept override;
    STDMETHODIMP Exist(LONG* ConId, VARIANT* result) noexcept override;
    STDMETHODIMP HeartBeat() noexcept override;
    STDMETHODIMP get_Item(LONG* ConId, _clsConnection** result) noexcept override;
    STDMETHODIMP get_RemoteConId(LONG* ConId, _clsConnection** result) noexcept override;
    STDMETHODIMP get_Count(LONG* result) noexcept override;
    STDMETHODIMP Remove(LONG* ConId) noexcept override;
    STDMETHODIMP get_NewEnum(IUnknown** result) noexcept override;

private:
    std::shared_ptr<kvos::ModWM> state_;
};

// Walks the registry by position, as it is when each item is fetched:
// records added behind the position are visited too.
class ConnectionEnum final : public ComponentObject<ConnectionEnum, IEnumVARIANT> {
public:
    ConnectionEnum(std::shared_ptr<kvos::ModWM> state, std::size_t position) noexcept
        : state_(std::move(state)), position_(position) {}

    STDMETHODIMP Next(ULONG count, VARIANT* out, ULONG* fetched) noexcept override;
    STDMETHODIMP Skip(ULONG count) noexcept override;
    STDMETHODIMP Reset() noexcept override;
    STDMETHODIMP Clone(IEnumVARIANT** out) noexcept override;

private:
    std::shared_ptr<kvos::ModWM> state_;
    std::size_t position_;
};

}  // namespace kvos::com
