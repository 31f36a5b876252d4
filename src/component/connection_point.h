// The control's one outgoing interface: a connection point container with a
// single connection point, whose advised sinks hear events through
// IDispatch::Invoke.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "component/com_headers.h"
#include "winutil/com_object.h"

namespace kvos::com {

// One event argument. Sinks get each by reference to a temporary of their
// own (VT_BYREF | VT_BSTR or VT_BYREF | VT_I4); what they write back is
// dropped.
using EventArgument = std::variant<std::u16string_view, std::int32_t>;

// The point lives inside its container and shares its lifetime.
class ConnectionPoint final : public winutil::ContainedObject<IConnectionPoint> {
public:
    ConnectionPoint(IConnectionPointContainer& container, const IID& source) noexcept
        : ContainedObject(container), container_(container), source_(source) {}

    STDMETHODIMP GetConnectionInterface(IID* out) noexcept override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) noexcept override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) noexcept override;
    STDMETHODIMP Unadvise(DWORD cookie) noexcept override;
    STDMETHODIMP EnumConnections(IEnumConnections** out) noexcept override;

    const IID& source() const noexcept { return source_; }

    // Calls every sink advised when the event starts, in the order they were
    // advised; a sink may unadvise, or release the container, meanwhile.
    // Arguments are in the order of the event's parameters.
    void fire(DISPID member, std::span<const EventArgument> arguments) noexcept;

private:
    struct Sink {
        DWORD cookie;
        com_ptr<IUnknown> advised;
        com_ptr<IDispatch> dispatch;
    };

    IConnectionPointContainer& container_;
    const IID& source_;
    std::vector<Sink> sinks_;
    DWORD nextCookie_ = 1;
};

// A container with the one connection point for `source`.
class SingleConnectionPointContainer : public IConnectionPointContainer {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, IID_IConnectionPointContainer); }

    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) noexcept override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) noexcept override;

protected:
    explicit SingleConnectionPointContainer(const IID& source) noexcept : point_(*this, source) {}
    ~SingleConnectionPointContainer() = default;

    ConnectionPoint point_;
};

// The container for the events of the dispinterface Source.
template <class Source>
class EventSource : public SingleConnectionPointContainer {
protected:
    EventSource() noexcept : SingleConnectionPointContainer(__uuidof(Source)) {}
    ~EventSource() = default;
};

}  // namespace kvos::com
