// IProvideClassInfo2 and ISupportErrorInfo for the classes of the library.
#pragma once

#include <type_traits>

#include "component/dispatch.h"

namespace kvos::com {

// Coclass is the class's type from the generated header; Source its default
// source dispinterface, or void for a class that raises no events.
template <class Coclass, class Source = void>
class ProvideClassInfo : public IProvideClassInfo2 {
public:
    static bool answers(REFIID iid) noexcept {
        return IsEqualIID(iid, IID_IProvideClassInfo2) || IsEqualIID(iid, IID_IProvideClassInfo);
    }

    STDMETHODIMP GetClassInfo(ITypeInfo** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        try {
            *out = describedTypeInfo(interfaceInfo(__uuidof(Coclass)));
            return S_OK;
        } catch (...) {
            return TYPE_E_CANTLOADLIBRARY;
        }
    }
    STDMETHODIMP GetGUID(DWORD kind, GUID* out) noexcept override {
        if (!out) return E_POINTER;
        *out = GUID_NULL;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
        if constexpr (std::is_void_v<Source>) {
            return E_FAIL;
        } else {
            *out = __uuidof(Source);
            return S_OK;
        }
    }
};

// Error info describes failures of the class's own interface.
template <class I>
class SupportErrorInfo : public ISupportErrorInfo {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, IID_ISupportErrorInfo); }

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) noexcept override {
        return IsEqualIID(iid, __uuidof(I)) ? S_OK : S_FALSE;
    }
};

}  // namespace kvos::com
