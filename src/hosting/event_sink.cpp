/*
 * Turns a late-bound event call into an Event value and passes it to the program's handler. Invoke
 * looks the dispid up in the event table, checks the argument count, then fills the event argument
 * by argument, reading the expected types in place and converting the others. Anything that does
 * not fit goes through refuse, and the handler is not called.
 */
#include "hosting/event_sink.h"

#include <optional>

#include "winutil/resource.h"
#include "winutil/result.h"
#include "winutil/text.h"

namespace kvos::hosting {

namespace {

// An argument as passed (by reference, as the control fires them, or by
// value), converted to a number or a text.
std::optional<winutil::unique_variant> converted(const VARIANTARG& passed, VARTYPE wanted) {
    winutil::unique_variant direct;
    // VariantCopyInd only reads its source; the SDK declares it writable.
    if (FAILED(VariantCopyInd(direct.addressof(), const_cast<VARIANTARG*>(&passed)))) return std::nullopt;
    // Conversion starts from the dereferenced copy: a reference to a 16-bit 7 first becomes a
    // plain 16-bit 7, then a VT_I4 of 7.
    winutil::unique_variant value;
    if (FAILED(VariantChangeType(value.addressof(), direct.addressof(), 0, wanted))) return std::nullopt;
    return value;
}

}  // namespace

EventSink::EventSink(Handler handler, ErrorHandler onError)
    : handler_(std::move(handler)), onError_(std::move(onError)) {}

HRESULT EventSink::refuse(HRESULT hr, const std::string& why) const {
    if (onError_) onError_(why);
    return hr;
}

STDMETHODIMP EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                               UINT* argumentError) noexcept {
    if (result) VariantInit(result);
    try {
        const EventEntry* entry = findEvent(id);
        if (!entry) return refuse(DISP_E_MEMBERNOTFOUND, "event with unknown dispid " + std::to_string(id));
        const std::string name(entry->name);
        const UINT count = params ? params->cArgs : 0;
        // Both index computations below rely on this match. Null params count as 0 arguments and
        // are refused here, as each table entry has at least one.
        if (count != entry->arguments.size())
            return refuse(DISP_E_BADPARAMCOUNT, "event " + name + " came with " + std::to_string(count) + " arguments");
        Event event;
        event.id = entry->id;
        // Counts numeric arguments only. For connectionClosed ("iis"), rgvarg[2] is number 0
        // (ConId), rgvarg[1] is number 1 (Reason) and rgvarg[0] is the text.
        std::size_t numbers = 0;
        for (UINT i = 0; i < count; ++i) {
            const bool isNumber = entry->arguments[i] == 'i';
            // DISPPARAMS holds the arguments last first.
            const VARIANTARG& passed = params->rgvarg[count - 1 - i];
            // As the control fires them: read in place.
            if (isNumber && V_VT(&passed) == (VT_BYREF | VT_I4) && V_I4REF(&passed)) {
                event.setNumber(numbers++, *V_I4REF(&passed));
                continue;
            }
            if (!isNumber && V_VT(&passed) == (VT_BYREF | VT_BSTR) && V_BSTRREF(&passed)) {
                event.data = winutil::textOf(*V_BSTRREF(&passed));
                continue;
            }
            auto value = converted(passed, isNumber ? VT_I4 : VT_BSTR);
            if (!value) {
                // The index is the position in rgvarg, while the message counts from 1 in declared
                // order: the first of three arguments gives 2 here and "argument 1" there.
                if (argumentError) *argumentError = count - 1 - i;
                return refuse(DISP_E_TYPEMISMATCH,
                              "event " + name + " argument " + std::to_string(i + 1) + " has the wrong type");
            }
            if (isNumber)
                event.setNumber(numbers++, V_I4(value->addressof()));
            else
                event.data = winutil::textOf(V_BSTR(value->addressof()));
        }
        if (handler_) handler_(event);
    }
    // Invoke is noexcept, so an exception from either handler must become an HRESULT here or it
    // would end the process.
    CATCH_RETURN();
    return S_OK;
}

}  // namespace kvos::hosting
