/*
 * Receives the control's events as IDispatch calls and turns each into an Event for the program's
 * handler. Invoke looks the dispid up in the event table, checks the argument count, converts each
 * argument to the kind the table gives, and only then calls the handler; an event that fails a
 * check goes to the error handler instead. The object counts its own references, starting with one
 * that belongs to its creator.
 */
#include "cli/event_sink.h"

#include <optional>

#include "component/unique_bstr.h"

namespace kvos::cli {

namespace {

// An argument as passed (by reference, as the control fires them, or by
// value), converted to a number or a text.
std::optional<VARIANT> converted(const VARIANTARG& passed, VARTYPE wanted) {
    // `direct` is a copy with any reference followed, and is cleared whether or not the conversion
    // works. The VARIANT returned belongs to the caller, who must clear it.
    VARIANT direct;
    VariantInit(&direct);
    // VariantCopyInd only reads its source; the SDK declares it writable.
    if (FAILED(VariantCopyInd(&direct, const_cast<VARIANTARG*>(&passed)))) return std::nullopt;
    VARIANT value;
    VariantInit(&value);
    const HRESULT hr = VariantChangeType(&value, &direct, 0, wanted);
    VariantClear(&direct);
    if (FAILED(hr)) return std::nullopt;
    return value;
}

}  // namespace

EventSink::EventSink(Handler handler, ErrorHandler onError)
    : handler_(std::move(handler)), onError_(std::move(onError)) {}

STDMETHODIMP EventSink::QueryInterface(REFIID iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The events' own interface id is answered with the same IDispatch pointer, because a source
    // may ask its sink for that id when it is advised.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(iid, DIID___uctrlKVOS))
        return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) EventSink::AddRef() noexcept { return ++references_; }

STDMETHODIMP_(ULONG) EventSink::Release() noexcept {
    // The count is kept in a local because the object, and the member with it, may be gone by the
    // return.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

STDMETHODIMP EventSink::GetTypeInfoCount(UINT* count) noexcept {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP EventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) noexcept {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

// Events are told apart by dispid alone, so no name is resolved.
STDMETHODIMP EventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept { return DISP_E_UNKNOWNNAME; }

// Passes `hr` through, so that Invoke can report and return in one statement.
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
        // Without params the count is 0, and the loop below then never touches the null pointer.
        const UINT count = params ? params->cArgs : 0;
        if (count != entry->arguments.size())
            return refuse(DISP_E_BADPARAMCOUNT, "event " + name + " came with " + std::to_string(count) + " arguments");
        Event event;
        event.id = entry->id;
        // Room for the two numbers an Event carries, ConId first and Reason second; an entry of
        // the event table must not list more than two 'i' arguments. Those an event lacks stay 0.
        LONG numbers[2] = {0, 0};
        std::size_t numberCount = 0;
        for (UINT i = 0; i < count; ++i) {
            const bool isNumber = entry->arguments[i] == 'i';
            // DISPPARAMS holds the arguments last first.
            auto value = converted(params->rgvarg[count - 1 - i], isNumber ? VT_I4 : VT_BSTR);
            if (!value) {
                // The caller is given the index in rgvarg, which runs backwards, while the message
                // counts from 1 in the table's order: with three arguments, the first is index 2
                // here and "argument 1" there.
                if (argumentError) *argumentError = count - 1 - i;
                return refuse(DISP_E_TYPEMISMATCH,
                              "event " + name + " argument " + std::to_string(i + 1) + " has the wrong type");
            }
            if (isNumber)
                numbers[numberCount++] = V_I4(&*value);
            else
                event.data = com::textOf(V_BSTR(&*value));
            VariantClear(&*value);
        }
        event.ConId = numbers[0];
        event.Reason = numbers[1];
        // The handler runs inside the control's call, which does not return until the handler
        // does.
        if (handler_) handler_(event);
    } catch (...) {
        // An exception leaving a noexcept method would end the process, so one thrown by the
        // handler is also turned into an HRESULT here.
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace kvos::cli
