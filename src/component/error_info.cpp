#include "component/error_info.h"

#include <new>
#include <string>

#include "component/com_ptr.h"
#include "component/unique_bstr.h"
#include "platform/error.h"

namespace kvos::com {

namespace {

// Descriptions come as bytes from the core and the standard library; each
// byte is one character, as the core's trace does with them.
std::u16string widen(const char* text) {
    std::u16string wide;
    for (; *text; ++text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return wide;
}

}  // namespace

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
        if (FAILED(CreateErrorInfo(create.put()))) return hr;
        create->SetGUID(source.iid);
        create->SetSource(const_cast<LPOLESTR>(source.progId));
        const std::u16string text(description);
        create->SetDescription(const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(text.c_str())));
        if (const auto info = create.query<IErrorInfo>()) SetErrorInfo(0, info.get());
    } catch (...) {
        // No room to describe the failure: the HRESULT still tells it.
    }
    return hr;
}

HRESULT failureFromCurrentException(const ErrorSource& source) noexcept {
    try {
        throw;
    } catch (const kvos::Error& error) {
        return reportError(source, automationError(error.number()), error.what());
    } catch (const HResultError& error) {
        return reportError(source, error.hr(), error.what());
    } catch (const std::bad_alloc&) {
        return reportError(source, E_OUTOFMEMORY, "Out of memory");
    } catch (const std::exception& error) {
        return reportError(source, E_FAIL, error.what());
    } catch (...) {
        return reportError(source, E_UNEXPECTED, "Unexpected failure");
    }
}

}  // namespace kvos::com
