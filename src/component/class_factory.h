// The one class factory: makes objects of one creatable class through the
// function it is given.
#pragma once

#include "component/class_table.h"
#include "component/com_object.h"

namespace kvos::com {

class ClassFactory final : public ComponentObject<ClassFactory, IClassFactory> {
public:
    explicit ClassFactory(Creator creator) noexcept : creator_(creator) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return creator_(iid, out);
    }
    STDMETHODIMP LockServer(BOOL lock) noexcept override {
        if (lock)
            lockModule();
        else
            unlockModule();
        return S_OK;
    }

private:
    Creator creator_;
};

// The Creator for a class whose create() takes no arguments.
template <class T>
HRESULT createAndQuery(REFIID iid, void** out) noexcept {
    try {
        return T::create()->QueryInterface(iid, out);
    } catch (...) {
        return failureFromCurrentException(T::errorSource());
    }
}

}  // namespace kvos::com
