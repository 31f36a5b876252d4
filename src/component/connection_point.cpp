/*
 * Keeps the list of advised sinks and raises events to them through late-bound calls. Advise()
 * stores a sink both as it was handed in, for enumeration, and as the IDispatch that fire() calls,
 * and its cookie is what Unadvise() looks for. Events and enumerators work on copies of the list,
 * so it may change while they are in use. Nothing here locks the list, so calls must not overlap
 * on different threads.
 */
#include "component/connection_point.h"

#include <algorithm>
#include <memory>

#include "component/snapshot_enum.h"
#include "component/com_headers.h"

namespace kvos::com {

namespace {

struct ConnectionPolicy {
    using Item = CONNECTDATA;
    struct Stored {
        com_ptr<IUnknown> sink;
        DWORD cookie;
    };
    // By COM's rules the receiver releases pUnk, so each copy handed out needs a reference of its
    // own.
    static void copy(const Stored& from, CONNECTDATA& to) noexcept {
        to.pUnk = nullptr;
        from.sink.copyTo(&to.pUnk);
        to.dwCookie = from.cookie;
    }
};

struct PointPolicy {
    using Item = IConnectionPoint*;
    using Stored = com_ptr<IConnectionPoint>;
    static void copy(const Stored& from, IConnectionPoint*& to) noexcept { from.copyTo(&to); }
};

using Connections = SnapshotEnum<IEnumConnections, ConnectionPolicy>;
using Points = SnapshotEnum<IEnumConnectionPoints, PointPolicy>;

// A sink's own copies of the arguments, for one call. Whatever the sink left
// in the texts is freed afterwards.
class Temporaries {
public:
    // The three vectors get their full size at once and never grow, because the variants hold the
    // addresses of elements in the other two. Copying is ruled out for the same reason.
    explicit Temporaries(std::span<const EventArgument> arguments)
        : texts_(arguments.size(), nullptr), numbers_(arguments.size(), 0), variants_(arguments.size()) {
        // DISPPARAMS holds the arguments last first.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            // With three arguments, the first goes to variants_[2] and the last to variants_[0].
            VARIANTARG& variant = variants_[arguments.size() - 1 - i];
            if (const auto* text = std::get_if<std::u16string_view>(&arguments[i])) {
                texts_[i] = allocBstr(*text);
                V_VT(&variant) = VT_BYREF | VT_BSTR;
                V_BSTRREF(&variant) = &texts_[i];
            } else {
                numbers_[i] = std::get<std::int32_t>(arguments[i]);
                V_VT(&variant) = VT_BYREF | VT_I4;
                V_I4REF(&variant) = &numbers_[i];
            }
        }
    }
    ~Temporaries() {
        // The entries of number arguments are still null, which SysFreeString ignores.
        for (BSTR text : texts_) SysFreeString(text);
    }
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;

    // The result points into this object, which must therefore outlive the call it is used for.
    // There are no named arguments.
    DISPPARAMS params() { return {variants_.data(), nullptr, static_cast<UINT>(variants_.size()), 0}; }

private:
    std::vector<BSTR> texts_;
    std::vector<LONG> numbers_;
    std::vector<VARIANTARG> variants_;
};

}  // namespace

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* out) noexcept {
    if (!out) return E_POINTER;
    *out = source_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) noexcept {
    if (!out) return E_POINTER;
    *out = &container_;
    container_.AddRef();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) noexcept {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    // A sink that knows the source interface by name, or a plain IDispatch
    // that takes the dispids as they come.
    com_ptr<IDispatch> dispatch;
    if (FAILED(sink->QueryInterface(source_, dispatch.put_void())) &&
        FAILED(sink->QueryInterface(IID_IDispatch, dispatch.put_void())))
        return CONNECT_E_CANNOTCONNECT;
    try {
        // The cookie counter moves on only after this succeeds; if the list cannot grow, the
        // caller's cookie stays 0 and no number is used up.
        sinks_.push_back({nextCookie_, com_ptr<IUnknown>(sink), std::move(dispatch)});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *cookie = nextCookie_++;
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped because 0 is what a failed
    // Advise() leaves in the caller's cookie.
    if (nextCookie_ == 0) nextCookie_ = 1;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) noexcept {
    const auto found = std::find_if(sinks_.begin(), sinks_.end(), [&](const Sink& sink) { return sink.cookie == cookie; });
    if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
    // The sink may be released last here and call back in; it is off the
    // list first.
    const Sink gone = std::move(*found);
    sinks_.erase(found);
    return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        // The enumerator gets its own list with its own references, so sinks advised or removed
        // later do not alter what it returns.
        auto items = std::make_shared<Connections::Items>();
        for (const Sink& sink : sinks_) items->push_back({sink.advised, sink.cookie});
        *out = Connections::create(std::move(items)).detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void ConnectionPoint::fire(DISPID member, std::span<const EventArgument> arguments) noexcept {
    try {
        // Host code run by a sink may release the last reference to the
        // container; it lives until the event is over.
        const com_ptr<IConnectionPointContainer> keepAlive(&container_);
        // A sink may advise or unadvise during its call, which would upset a loop over sinks_
        // itself. The copied references also keep each listener alive: one that is unadvised
        // halfway through still hears this event, and one advised meanwhile does not.
        std::vector<com_ptr<IDispatch>> listeners;
        listeners.reserve(sinks_.size());
        for (const Sink& sink : sinks_) listeners.push_back(sink.dispatch);
        for (const auto& listener : listeners) {
            // Made anew on each turn, so that what one sink writes back does not reach the next.
            Temporaries temporaries(arguments);
            DISPPARAMS params = temporaries.params();
            // The returned HRESULT is ignored, so a sink that fails does not keep the event from
            // those after it.
            listener->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        }
    } catch (...) {
        // No room for the arguments: the event cannot be raised.
    }
}

STDMETHODIMP SingleConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        auto items = std::make_shared<Points::Items>();
        items->emplace_back(&point_);
        *out = Points::create(std::move(items)).detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

STDMETHODIMP SingleConnectionPointContainer::FindConnectionPoint(REFIID iid, IConnectionPoint** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only the exact source interface is matched. Asking for IDispatch finds nothing, even though
    // Advise() accepts a sink that offers no more than that.
    if (!IsEqualIID(iid, point_.source())) return CONNECT_E_NOCONNECTION;
    *out = &point_;
    point_.AddRef();
    return S_OK;
}

}  // namespace kvos::com
