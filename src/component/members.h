// The plain property accessors the objects share.
#pragma once

#include <string>
#include <string_view>

#include "component/error_info.h"
#include "component/com_headers.h"

namespace kvos::com {

inline HRESULT getText(const ErrorSource& source, BSTR* out, std::u16string_view text) noexcept {
    return guarded(source, [&] {
        BSTR& slot = required(out);
        // Cleared first, so that a failed allocation leaves the caller a null and not an unset
        // pointer.
        slot = nullptr;
        slot = allocBstr(text);
    });
}

inline HRESULT putText(const ErrorSource& source, std::u16string& field, BSTR value) noexcept {
    // The field takes a copy; the BSTR remains the caller's.
    return guarded(source, [&] { field.assign(textOf(value)); });
}

template <class Out, class Value>
HRESULT getNumber(Out* out, Value value) noexcept {
    // Returned directly, so a null here sets no error info, unlike in getText.
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

}  // namespace kvos::com
