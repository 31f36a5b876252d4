// IDispatch for the dual interfaces, from the module's own type library:
// loaded once from the DLL's TYPELIB resource, described per interface, and
// invoked through ITypeInfo::Invoke.
#pragma once

#include "component/com_headers.h"

namespace kvos::com {

class InterfaceInfo;  // dispatch_type_library.h

// The type information of an interface or class of the library; throws
// HResultError when the library cannot be read. Lives until
// releaseTypeLibrary().
const InterfaceInfo& interfaceInfo(REFGUID guid);
// For the module's unload; no object may be alive.
void releaseTypeLibrary() noexcept;

// The type information GetTypeInfo hands out, with a reference for the caller.
ITypeInfo* describedTypeInfo(const InterfaceInfo& info) noexcept;
HRESULT idsOfNames(const InterfaceInfo& info, LPOLESTR* names, UINT count, DISPID* ids) noexcept;
// Invokes a member of the interface on `instance`; params is not null.
// Arguments that ITypeInfo::Invoke would refuse or pass on badly are adapted
// first (dispatch_arguments.h): left-out optional by-reference parameters,
// and the VARIANT references that script engines pass for variables.
HRESULT invokeMember(const InterfaceInfo& info, void* instance, DISPID member, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) noexcept;

template <class I>
class Dispatch : public I {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, __uuidof(I)) || IsEqualIID(iid, IID_IDispatch); }

    STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        const InterfaceInfo* info = lookUp();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        *out = describedTypeInfo(*info);
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) noexcept override {
        if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (!names || !ids) return E_POINTER;
        const InterfaceInfo* info = lookUp();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        return idsOfNames(*info, names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID member, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argumentError) noexcept override {
        if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (!params) return E_INVALIDARG;
        const InterfaceInfo* info = lookUp();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        return invokeMember(*info, static_cast<I*>(this), member, flags, params, result, exception, argumentError);
    }

private:
    static const InterfaceInfo* lookUp() noexcept {
        try {
            return &interfaceInfo(__uuidof(I));
        } catch (...) {
            return nullptr;
        }
    }
};

}  // namespace kvos::com
