// The control's calls as the peer makes them: each one's HRESULT and result.
#include "cli/peer.h"

#include "winutil/text.h"

namespace kvos::cli {

namespace {

// An [in, out] text of a call, or one left out (a null argument). The
// callee may replace it; whatever it holds afterwards is freed here.
class InOutText {
public:
    // Presence is kept apart from the text, so an empty string still counts as given and only
    // nullopt becomes a null argument.
    explicit InOutText(const std::optional<std::u16string>& text) : present_(text.has_value()) {
        if (text) text_ = winutil::makeBstr(*text);
    }
    // Points into this object, so the callee can swap the BSTR in place; the object must outlive
    // the call.
    BSTR* argument() { return present_ ? text_.addressof() : nullptr; }
    std::u16string_view text() const { return winutil::textOf(text_.get()); }

private:
    bool present_;
    winutil::unique_bstr text_;
};

}  // namespace

// `textAfter` is filled whether or not the call succeeded, and copied before `data` frees the
// BSTR.
Answer Peer::sendUnitData(const std::u16string& title, const std::u16string& text, std::u16string* textAfter) {
    const auto sendTo = winutil::makeBstr(title);
    InOutText data(text);
    Answer answer;
    // `result` starts at 0, so a 0 means something only once `hr` shows success.
    answer.hr = control()->sendUnitData(sendTo.get(), data.argument(), &answer.result);
    if (textAfter) *textAfter = data.text();
    return answer;
}

Answer Peer::openConnection(LONG ConId, const std::u16string& title, const std::optional<std::u16string>& text) {
    const auto destination = winutil::makeBstr(title);
    InOutText data(text);
    Answer answer;
    answer.hr = control()->openConnection(ConId, destination.get(), data.argument(), &answer.result);
    return answer;
}

Answer Peer::accept(LONG ConId, const std::optional<std::u16string>& text) {
    InOutText data(text);
    Answer answer;
    // The control gets the address of the by-value parameter, so an id it writes back is dropped
    // on return.
    answer.hr = control()->Accept(&ConId, data.argument(), &answer.result);
    return answer;
}

Answer Peer::sendData(LONG ConId, const std::u16string& text) {
    InOutText data(text);
    Answer answer;
    answer.hr = control()->sendData(&ConId, data.argument(), &answer.result);
    return answer;
}

Answer Peer::closeConnection(LONG ConId, const std::optional<std::u16string>& text) {
    InOutText data(text);
    Answer answer;
    answer.hr = control()->closeConnection(ConId, data.argument(), &answer.result);
    return answer;
}

HRESULT Peer::trace(bool on) {
    // VARIANT_TRUE is -1, not 1, so the bool is mapped rather than cast.
    VARIANT_BOOL traceOn = on ? VARIANT_TRUE : VARIANT_FALSE;
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = control()->Trace(&traceOn, &result);
    // Frees whatever the control put in the variant; only the HRESULT is passed on.
    VariantClear(&result);
    return hr;
}

// Without a control this returns E_UNEXPECTED; the other calls need one to exist.
HRESULT Peer::quit() { return control() ? control()->quit() : E_UNEXPECTED; }

}  // namespace kvos::cli
