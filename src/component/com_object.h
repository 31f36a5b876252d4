// The reference-counted base of every object of the component. Derived
// implements the interfaces it lists; QueryInterface answers for each of
// them (and for the extra IIDs an implementation class names through a
// static `answers(REFIID)`, such as IDispatch for a dual interface, or, for a
// base holding several interfaces, through its `interfaceFor(REFIID)`), and
// IUnknown is the first interface's. Every live object keeps the module
// loaded.
#pragma once

#include <atomic>
#include <utility>

#include "component/com_ptr.h"
#include "component/module.h"

namespace kvos::com {

template <class I>
bool answersFor(REFIID iid) noexcept {
    if constexpr (requires { I::answers(iid); })
        return I::answers(iid);
    else
        return IsEqualIID(iid, __uuidof(I)) != FALSE;
}

template <class Derived, class First, class... Rest>
class ComObject : public First, public Rest... {
public:
    // A new object with one reference, owned by the result.
    template <class... Args>
    static com_ptr<Derived> create(Args&&... args) {
        return com_ptr<Derived>::adopt(new Derived(std::forward<Args>(args)...));
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) noexcept final {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, IID_IUnknown))
            *out = identity();
        else
            (void)(offer<First>(iid, out) || ... || offer<Rest>(iid, out));
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept final { return ++references_; }
    STDMETHODIMP_(ULONG) Release() noexcept final {
        const ULONG left = --references_;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

    // For a cache of weak pointers: a reference unless the object is
    // already on its way out.
    bool tryAddRef() noexcept {
        ULONG count = references_.load();
        while (count != 0)
            if (references_.compare_exchange_weak(count, count + 1)) return true;
        return false;
    }

    IUnknown* identity() noexcept { return static_cast<First*>(this); }

protected:
    ComObject() = default;
    ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

private:
    template <class I>
    bool offer(REFIID iid, void** out) noexcept {
        if constexpr (requires(I& base) { base.interfaceFor(iid); }) {
            *out = static_cast<I*>(this)->interfaceFor(iid);
            return *out != nullptr;
        } else {
            if (!answersFor<I>(iid)) return false;
            *out = static_cast<I*>(this);
            return true;
        }
    }

    std::atomic<ULONG> references_{1};
    ModuleLock module_;
};

}  // namespace kvos::com
