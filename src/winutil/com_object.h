// IUnknown, written once. ComObject<Derived, Interfaces...> is a reference-
// counted object implementing the interfaces it lists; ContainedObject is
// one that lives inside another object and shares its lifetime. Their
// QueryInterface answers for each listed interface, and for the extra IIDs
// an interface class names through a static `answers(REFIID)` (such as
// IDispatch for a dual interface), or, for a base holding several
// interfaces, through its `interfaceFor(REFIID)`.
#pragma once

#include <atomic>
#include <utility>

#include "winutil/com_ptr.h"

namespace kvos::winutil {

template <class I>
bool answersFor(REFIID iid) noexcept {
    if constexpr (requires { I::answers(iid); })
        return I::answers(iid);
    else
        return IsEqualIID(iid, __uuidof(I)) != FALSE;
}

// The interface of `self` that its base I offers for iid, without a
// reference, or null.
template <class I, class Self>
void* offeredBy(Self* self, REFIID iid) noexcept {
    if constexpr (requires(I& base) { base.interfaceFor(iid); })
        return static_cast<I*>(self)->interfaceFor(iid);
    else
        return answersFor<I>(iid) ? static_cast<I*>(self) : nullptr;
}

// The interface of `self` for iid among its bases First, Rest..., without
// a reference, or null; IUnknown is First's. The first base in the list
// that offers the interface answers.
template <class First, class... Rest, class Self>
void* findInterface(Self* self, REFIID iid) noexcept {
    if (IsEqualIID(iid, IID_IUnknown)) return static_cast<IUnknown*>(static_cast<First*>(self));
    void* const offers[] = {offeredBy<First>(self, iid), offeredBy<Rest>(self, iid)...};
    for (void* offer : offers)
        if (offer) return offer;
    return nullptr;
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
        *out = findInterface<First, Rest...>(this, iid);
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
    std::atomic<ULONG> references_{1};
};

// An object inside `outer` (a member of it): its references are the outer
// object's, its own identity is its first interface.
template <class First, class... Rest>
class ContainedObject : public First, public Rest... {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) noexcept final {
        if (!out) return E_POINTER;
        *out = findInterface<First, Rest...>(this, iid);
        if (!*out) return E_NOINTERFACE;
        outer_.AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept final { return outer_.AddRef(); }
    STDMETHODIMP_(ULONG) Release() noexcept final { return outer_.Release(); }

protected:
    explicit ContainedObject(IUnknown& outer) noexcept : outer_(outer) {}
    ~ContainedObject() = default;
    ContainedObject(const ContainedObject&) = delete;
    ContainedObject& operator=(const ContainedObject&) = delete;

private:
    IUnknown& outer_;
};

}  // namespace kvos::winutil
