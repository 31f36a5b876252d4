// IPersistStreamInit, IPersistPropertyBag and IPersistStorage: the control
// has no state of its own to keep, so every store is accepted and left as
// it is.
#pragma once

#include "component/ole/state.h"

namespace kvos::com {

// Lets a container run its usual save and load sequence through a stream, property bag or storage,
// though nothing is read or written. The calls that take a store only check it for null. The one
// piece of real data is the class identifier, which comes from the shared state through ole().
class PersistencePart : public IPersistStreamInit,
                        public IPersistPropertyBag,
                        public IPersistStorage,
                        protected OlePart {
public:
    // All three are IPersist.
    void* interfaceFor(REFIID iid) noexcept {
        // IPersist is reachable through three bases, so one must be picked; the stream branch
        // stands for it.
        if (IsEqualIID(iid, IID_IPersist) || IsEqualIID(iid, IID_IPersistStreamInit))
            return static_cast<IPersistStreamInit*>(this);
        if (IsEqualIID(iid, IID_IPersistPropertyBag)) return static_cast<IPersistPropertyBag*>(this);
        if (IsEqualIID(iid, IID_IPersistStorage)) return static_cast<IPersistStorage*>(this);
        return nullptr;
    }

    // One body overrides GetClassID in all three interfaces, so they cannot disagree.
    STDMETHODIMP GetClassID(CLSID* out) noexcept override {
        if (!out) return E_POINTER;
        *out = ole().classId();
        return S_OK;
    }
    // S_FALSE means unchanged, which tells a container that it has nothing to save.
    STDMETHODIMP IsDirty() noexcept override { return S_FALSE; }

    // IPersistStreamInit
    STDMETHODIMP InitNew() noexcept override { return S_OK; }
    // The stream is not touched, so its seek position stays where the caller left it.
    STDMETHODIMP Load(LPSTREAM stream) noexcept override { return stream ? S_OK : E_POINTER; }
    STDMETHODIMP Save(LPSTREAM stream, WINBOOL) noexcept override { return stream ? S_OK : E_POINTER; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) noexcept override {
        if (!size) return E_POINTER;
        // Zero bytes agrees with Save, which writes none.
        size->QuadPart = 0;
        return S_OK;
    }

    // IPersistPropertyBag
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog*) noexcept override { return bag ? S_OK : E_POINTER; }
    STDMETHODIMP Save(IPropertyBag* bag, WINBOOL, WINBOOL) noexcept override { return bag ? S_OK : E_POINTER; }

    // IPersistStorage
    STDMETHODIMP InitNew(IStorage* storage) noexcept override { return storage ? S_OK : E_POINTER; }
    // The storage pointer is not kept, which is why HandsOffStorage and SaveCompleted have nothing
    // to release or take up again.
    STDMETHODIMP Load(IStorage* storage) noexcept override { return storage ? S_OK : E_POINTER; }
    STDMETHODIMP Save(IStorage* storage, WINBOOL) noexcept override { return storage ? S_OK : E_POINTER; }
    STDMETHODIMP SaveCompleted(IStorage*) noexcept override { return S_OK; }
    STDMETHODIMP HandsOffStorage() noexcept override { return S_OK; }

protected:
    ~PersistencePart() = default;
};

}  // namespace kvos::com
