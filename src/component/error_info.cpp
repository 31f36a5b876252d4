/*
 * Turns a failure into the thread's COM error object and hands the same HRESULT back, so a caller
 * can return the result directly. Both the narrow-text overload and the exception path end in a
 * call to reportError.
 */
#include "component/error_info.h"

#include <string>

#include "platform/text.h"

namespace kvos::com {

HRESULT reportError(const ErrorSource& source, HRESULT hr, const char* description) noexcept {
    try {
        return reportError(source, hr, widen(description));
    } catch (...) {
        return hr;
    }
}

HRESULT reportError(const ErrorSource& source, HRESULT hr, std::u16string_view description) noexcept {
    try {
        com_ptr<ICreateErrorInfo> create;
        // Without an error object the thread's earlier error info is left in place.
        if (FAILED(CreateErrorInfo(create.put()))) return hr;
        create->SetGUID(source.iid);
        create->SetSource(const_cast<LPOLESTR>(source.progId));
        // A string_view need not end in a null, which SetDescription relies on, hence the copy.
        const std::u16string text(description);
        create->SetDescription(const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(text.c_str())));
        if (const auto info = create.query<IErrorInfo>()) SetErrorInfo(0, info.get());
    } catch (...) {
        // No room to describe the failure: the HRESULT still tells it.
    }
    return hr;
}

HRESULT failureFromCurrentException(const ErrorSource& source) noexcept {
    const winutil::Failure failure = winutil::currentFailure();
    return reportError(source, failure.hr, failure.description);
}

}  // namespace kvos::com
