/*
 * Turns the control's event calls into lines of text on standard output. Invoke looks a call up by
 * dispid in a fixed table, checks the argument count against the entry's type letters and converts
 * the arguments one by one into a single line, written only once they have all converted. The
 * optional handler runs after that line and inside the same call, so what it prints follows the
 * event. The object lives by its reference count, which starts at one for its creator.
 */
#include "demo_host/event_printer.h"

#include <optional>
#include <string>
#include <string_view>

#include "component/unique_bstr.h"
#include "demo_host/console_text.h"

namespace kvos::demo {

namespace {

// The control's events by dispid; each letter of `arguments` is one
// argument in order, i for a number and s for a text.
struct EventEntry {
    DISPID id;
    std::string_view name;
    std::string_view arguments;
};

constexpr DISPID idConnectionRequest = 2;

constexpr EventEntry events[] = {
    {1, "UnitDataArrival", "s"},
    {idConnectionRequest, "ConnectionRequest", "is"},
    {3, "Connected", "is"},
    {4, "connectionClosed", "iis"},
    {5, "DataArrival", "is"},
};

const EventEntry* findEvent(DISPID id) {
    for (const auto& entry : events)
        if (entry.id == id) return &entry;
    return nullptr;
}

// An argument as passed (by reference, as the control fires them, or by
// value), converted to what the event declares.
class Argument {
public:
    // Works in two steps: VariantCopyInd removes the reference into a local copy, then
    // VariantChangeType converts that copy into value_. If either fails, converted_ stays false
    // and value_ can still be cleared by the destructor.
    Argument(const VARIANTARG& passed, VARTYPE wanted) {
        VariantInit(&value_);
        VARIANT direct;
        VariantInit(&direct);
        // VariantCopyInd only reads its source; the SDK declares it writable.
        if (FAILED(VariantCopyInd(&direct, const_cast<VARIANTARG*>(&passed)))) return;
        converted_ = SUCCEEDED(VariantChangeType(&value_, &direct, 0, wanted));
        VariantClear(&direct);
    }
    ~Argument() { VariantClear(&value_); }
    Argument(const Argument&) = delete;
    Argument& operator=(const Argument&) = delete;

    // Empty means the conversion failed. Invoke asks for VT_I4 or VT_BSTR and nothing else, so
    // what is not a number here is a text.
    std::optional<std::string> shown() const {
        if (!converted_) return std::nullopt;
        if (V_VT(&value_) == VT_I4) return std::to_string(V_I4(&value_));
        return quoted(com::textOf(V_BSTR(&value_)));
    }
    LONG number() const { return converted_ && V_VT(&value_) == VT_I4 ? V_I4(&value_) : 0; }

private:
    VARIANT value_;
    bool converted_ = false;
};

}  // namespace

EventPrinter::EventPrinter(RequestHandler onConnectionRequest)
    : onConnectionRequest_(std::move(onConnectionRequest)) {}

// The source interface's own id is answered with the plain IDispatch pointer, because its events
// come in through Invoke.
STDMETHODIMP EventPrinter::QueryInterface(REFIID iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(iid, DIID___uctrlKVOS))
        return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) EventPrinter::AddRef() noexcept { return ++references_; }

STDMETHODIMP_(ULONG) EventPrinter::Release() noexcept {
    // Kept in a local, since no member may be read after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

STDMETHODIMP EventPrinter::GetTypeInfoCount(UINT* count) noexcept {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP EventPrinter::GetTypeInfo(UINT, LCID, ITypeInfo** info) noexcept {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP EventPrinter::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept {
    return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP EventPrinter::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                  UINT* argumentError) noexcept {
    if (result) VariantInit(result);
    const EventEntry* entry = findEvent(id);
    if (!entry) {
        writeLine("error: event with unknown dispid " + std::to_string(id));
        return DISP_E_MEMBERNOTFOUND;
    }
    const UINT count = params ? params->cArgs : 0;
    if (count != entry->arguments.size()) {
        writeLine("error: event " + std::string(entry->name) + " came with " + std::to_string(count) + " arguments");
        return DISP_E_BADPARAMCOUNT;
    }
    // An exception leaving this noexcept method would end the process, so whatever is thrown in
    // here, the handler's included, becomes a failure code.
    try {
        std::string line = "event " + std::string(entry->name) + "(";
        LONG firstNumber = 0;
        for (UINT i = 0; i < count; ++i) {
            const char kind = entry->arguments[i];
            // DISPPARAMS holds the arguments last first.
            const Argument argument(params->rgvarg[count - 1 - i], kind == 'i' ? VT_I4 : VT_BSTR);
            const auto shown = argument.shown();
            if (!shown) {
                // The two positions differ: the caller gets the index into rgvarg, the printed
                // line counts from one in declared order. For "iis" with a bad text, i is 2, so
                // the index is 0 and the line says argument 3.
                if (argumentError) *argumentError = count - 1 - i;
                writeLine("error: event " + std::string(entry->name) + " argument " + std::to_string(i + 1) +
                          " has the wrong type");
                return DISP_E_TYPEMISMATCH;
            }
            if (i == 0) firstNumber = argument.number();
            line += (i ? ", " : "") + *shown;
        }
        writeLine(line + ")");
        if (id == idConnectionRequest && onConnectionRequest_) onConnectionRequest_(firstNumber);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace kvos::demo
