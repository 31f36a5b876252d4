// The IDispatch of a sink for a source dispinterface: it only hears calls
// to Invoke, so it has no type information and knows no names. A sink
// lists DispatchSink<DIID> among its interfaces and writes Invoke.
#pragma once

#include "winutil/com_headers.h"

namespace kvos::winutil {

template <const IID& Source>
class DispatchSink : public IDispatch {
public:
    static bool answers(REFIID iid) noexcept { return IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, Source); }

    STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) noexcept override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
        return DISP_E_UNKNOWNNAME;
    }
};

}  // namespace kvos::winutil
