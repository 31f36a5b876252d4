/*
 * Offers the thread's connection registry to COM as a collection, and as an enumerator over it.
 * The methods that return a connection get a record from the shared state and hand back its
 * wrapper, so Add, get_Item, get_RemoteConId and For Each give the same object for the same record
 * while it lives. Collection and enumerator each share ownership of the state, so an enumerator
 * goes on working after its collection is released.
 */
#include "component/connections_object.h"

#include "component/class_table.h"

#include <algorithm>

#include "component/connection_object.h"
#include "component/members.h"

namespace kvos::com {

const ErrorSource& ConnectionsObject::errorSource() noexcept {
    static const ErrorSource source = errorSourceOf(classEntry(CLSID_clsConnections));
    return source;
}

namespace {

// The record's wrapper into an out parameter that starts out null.
template <class Find>
HRESULT recordInto(_clsConnection** result, Find&& find) {
    // The out parameter is checked and cleared before find() runs. Add thus refuses a missing
    // result before it touches the registry, and a find() that throws leaves the caller with null.
    // When find() returns no record, the caller gets S_OK and null.
    _clsConnection*& slot = required(result);
    slot = nullptr;
    slot = ConnectionObject::wrap(find()).detach();
    return S_OK;
}

}  // namespace

STDMETHODIMP ConnectionsObject::Add(LONG* ConId, _clsConnection** result) noexcept {
    return guarded(errorSource(), [&] {
        const LONG id = required(ConId);
        return recordInto(result, [&] { return state_->connections.Add(id); });
    });
}

STDMETHODIMP ConnectionsObject::Exist(LONG* ConId, VARIANT* result) noexcept {
    return guarded(errorSource(), [&] {
        VARIANT& answer = required(result);
        VariantInit(&answer);
        // The type is set only after the lookup, so a failure leaves the answer VT_EMPTY.
        const bool exists = state_->connections.Exist(required(ConId));
        V_VT(&answer) = VT_BOOL;
        V_BOOL(&answer) = exists ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

STDMETHODIMP ConnectionsObject::HeartBeat() noexcept {
    return guarded(errorSource(), [&] { state_->heartBeatPass(); });
}

STDMETHODIMP ConnectionsObject::get_Item(LONG* ConId, _clsConnection** result) noexcept {
    return guarded(errorSource(), [&] {
        const LONG id = required(ConId);
        return recordInto(result, [&] { return state_->connections.Item(id); });
    });
}

STDMETHODIMP ConnectionsObject::get_RemoteConId(LONG* ConId, _clsConnection** result) noexcept {
    return guarded(errorSource(), [&] {
        const LONG id = required(ConId);
        return recordInto(result, [&] { return state_->connections.RemoteConId(id); });
    });
}

STDMETHODIMP ConnectionsObject::get_Count(LONG* result) noexcept { return getNumber(result, state_->connections.Count()); }

STDMETHODIMP ConnectionsObject::Remove(LONG* ConId) noexcept {
    return guarded(errorSource(), [&] { state_->connections.Remove(required(ConId)); });
}

STDMETHODIMP ConnectionsObject::get_NewEnum(IUnknown** result) noexcept {
    return guarded(errorSource(), [&] {
        IUnknown*& slot = required(result);
        slot = nullptr;
        // detach() gives up the new enumerator's reference without releasing it, and the caller
        // takes it over through the slot.
        slot = ConnectionEnum::create(state_, 0).detach()->identity();
    });
}

STDMETHODIMP ConnectionEnum::Next(ULONG count, VARIANT* out, ULONG* fetched) noexcept {
    if (fetched) *fetched = 0;
    if (count == 0) return S_OK;
    // A caller may leave out `fetched` only when asking for one item, where the return value alone
    // tells whether it came.
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    const auto& connections = state_->connections;
    ULONG taken = 0;
    try {
        // The size is read again on each turn. With 3 records, position 2 and a count of 5, one
        // item is fetched, the position becomes 3 and S_FALSE is returned.
        for (; taken < count && position_ < connections.size(); ++taken, ++position_) {
            VARIANT& item = out[taken];
            VariantInit(&item);
            // The type is set after wrap() has succeeded. If it throws, this item is still
            // VT_EMPTY, and the handler has only the earlier ones to release.
            V_DISPATCH(&item) = ConnectionObject::wrap(connections.at(position_)).detach();
            V_VT(&item) = VT_DISPATCH;
        }
    } catch (...) {
        for (ULONG i = 0; i < taken; ++i) VariantClear(&out[i]);
        return E_OUTOFMEMORY;
    }
    if (fetched) *fetched = taken;
    return taken == count ? S_OK : S_FALSE;
}

STDMETHODIMP ConnectionEnum::Skip(ULONG count) noexcept {
    const std::size_t size = state_->connections.size();
    // Records may have been removed since the last fetch, leaving the position past the end; a
    // plain subtraction would then wrap to a huge number. Position 5 with 3 records gives 0 left.
    const std::size_t left = position_ < size ? size - position_ : 0;
    if (count > left) {
        // Skipping too far stops at the end, and never moves back a position that is already
        // beyond it.
        position_ = std::max(position_, size);
        return S_FALSE;
    }
    position_ += count;
    return S_OK;
}

STDMETHODIMP ConnectionEnum::Reset() noexcept {
    position_ = 0;
    return S_OK;
}

STDMETHODIMP ConnectionEnum::Clone(IEnumVARIANT** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The clone starts at the same position and then moves on its own, over the same live
    // registry.
    try {
        *out = ConnectionEnum::create(state_, position_).detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace kvos::com
