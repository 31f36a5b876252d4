/*
 * Makes single calls on a control that the caller owns. Each function copies its strings into
 * BSTRs that live for that call, then folds the HRESULT and the control's result into one LONG.
 * Nothing is kept between calls.
 */
#include "control_calls.h"

namespace kvos::stress {

namespace {

// A text argument that the callee may replace; freed whatever it holds then.
class TextArgument {
public:
    // The length is passed along, so a null character inside the text does not cut it short.
    explicit TextArgument(const std::wstring& text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~TextArgument() { SysFreeString(text_); }
    TextArgument(const TextArgument&) = delete;
    TextArgument& operator=(const TextArgument&) = delete;
    BSTR get() const { return text_; }
    BSTR* address() { return &text_; }

private:
    BSTR text_;
};

// Read once the call has returned: `result` is written by the call.
LONG outcome(HRESULT hr, const LONG& result) { return SUCCEEDED(hr) ? result : static_cast<LONG>(hr); }

}  // namespace

LONG sendUnitData(_uctrlKVOS& control, const std::wstring& title, const std::wstring& text) {
    TextArgument sendTo(title);
    TextArgument data(text);
    LONG result = 0;
    // C++ does not fix the order in which arguments are evaluated, so `outcome` takes `result` by
    // reference; a copy might be made before the call writes it.
    return outcome(control.sendUnitData(sendTo.get(), data.address(), &result), result);
}

LONG openConnection(_uctrlKVOS& control, LONG ConId, const std::wstring& title) {
    TextArgument destination(title);
    TextArgument data(L"");
    LONG result = 0;
    return outcome(control.openConnection(ConId, destination.get(), data.address(), &result), result);
}

LONG accept(_uctrlKVOS& control, LONG ConId) {
    TextArgument data(L"");
    LONG result = 0;
    // ConId is this function's own copy, so a change made through the pointer does not reach the
    // caller.
    return outcome(control.Accept(&ConId, data.address(), &result), result);
}

LONG sendData(_uctrlKVOS& control, LONG ConId, const std::wstring& text) {
    TextArgument data(text);
    LONG result = 0;
    return outcome(control.sendData(&ConId, data.address(), &result), result);
}

}  // namespace kvos::stress
