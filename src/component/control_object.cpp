/*
 * Carries COM calls on the control into the core control it owns, and the core's events back out
 * to the connection point. The COM methods do their work inside guarded under one shared error
 * source, set the caller's result to an empty value first, and convert BSTRs and pointers for the
 * core. Events arrive in raise from construction until the destructor detaches this object from
 * the core.
 */
#include "component/control_object.h"

#include "component/class_table.h"

#include "component/connection_object.h"
#include "component/connections_object.h"
#include "host/events.h"
#include "component/module.h"
#include "component/com_headers.h"
#include "win32/win32_platform.h"

namespace kvos::com {

namespace {

// An optional text that a direct caller may leave out with a null pointer.
std::u16string_view optionalText(const BSTR* data) noexcept { return data ? textOf(*data) : std::u16string_view{}; }

// A result slot, zero until the call has its answer.
LONG& resultSlot(LONG* result) {
    LONG& slot = required(result);
    slot = 0;
    return slot;
}

}  // namespace

// Built on the first call from the class table's entry for CLSID_uctrlKVOS, then reused.
const ErrorSource& ControlObject::errorSource() noexcept {
    static const ErrorSource source = errorSourceOf(classEntry(CLSID_uctrlKVOS));
    return source;
}

ControlObject::ControlObject() {
    pinModule();
    // One platform object serves both steps below, which ties state_ and control_ to the thread
    // that creates the object.
    auto& platform = kvos::win32::Win32Platform::forCurrentThread();
    state_ = kvos::ModWM::of(platform);
    control_ = kvos::uctrlKVOS::create(platform, this);
}

ControlObject::~ControlObject() {
    // A tick that is running keeps the core control alive past this object;
    // it must not raise events here any more.
    control_->setEvents(nullptr);
}

STDMETHODIMP ControlObject::Accept(LONG* ConId, BSTR* data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        // The result is zeroed before ConId goes through required, so a call that fails after this
        // point leaves 0 there.
        LONG& answer = resultSlot(result);
        answer = control_->Accept(required(ConId), optionalText(data));
    });
}

STDMETHODIMP ControlObject::openConnection(LONG ConId, BSTR Destination, BSTR* data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        LONG& answer = resultSlot(result);
        answer = control_->openConnection(ConId, textOf(Destination), optionalText(data));
    });
}

STDMETHODIMP ControlObject::closeConnection(LONG ConId, BSTR* data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        LONG& answer = resultSlot(result);
        answer = control_->closeConnection(ConId, optionalText(data));
    });
}

STDMETHODIMP ControlObject::sendUnitData(BSTR sendTo, BSTR* data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        LONG& answer = resultSlot(result);
        // Unlike the optional data of Accept, this pointer is required, since the sent text is
        // written back through it.
        BSTR& text = required(data);
        // The text as it went out, with what the code page lacks substituted,
        // goes back to the caller.
        std::u16string sent(textOf(text));
        answer = control_->sendUnitData(textOf(sendTo), sent);
        // Done after the core call, so an exception from sendUnitData leaves the caller's text as
        // it was.
        replaceBstr(text, sent);
    });
}

STDMETHODIMP ControlObject::sendData(LONG* ConId, BSTR* data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        LONG& answer = resultSlot(result);
        answer = control_->sendData(required(ConId), textOf(required(data)));
    });
}

STDMETHODIMP ControlObject::Trace(VARIANT_BOOL* TraceOn, VARIANT* result) noexcept {
    return guarded(errorSource(), [&] {
        // VariantInit makes the result VT_EMPTY without freeing earlier contents, as suits an out
        // parameter that may be uninitialised. It stays empty, since no answer is stored.
        VariantInit(&required(result));
        control_->Trace(required(TraceOn));
    });
}

STDMETHODIMP ControlObject::connectReq(_clsConnection** connection, BSTR data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        LONG& answer = resultSlot(result);
        const auto record = ConnectionObject::recordOf(required(connection));
        answer = control_->connectReq(*record, textOf(data));
    });
}

STDMETHODIMP ControlObject::discReq(_clsConnection** con, BSTR data, LONG* result) noexcept {
    return guarded(errorSource(), [&] {
        LONG& answer = resultSlot(result);
        const auto record = ConnectionObject::recordOf(required(con));
        answer = control_->discReq(*record, textOf(data));
    });
}

STDMETHODIMP ControlObject::init(BSTR* Name, LONG* Hwnd, VARIANT_BOOL* NoHeartBeat) noexcept {
    return guarded(errorSource(), [&] {
        // A null NoHeartBeat means false. Any value but VARIANT_FALSE means true, so 1 counts as
        // well as VARIANT_TRUE, which is -1.
        const bool noHeartBeat = NoHeartBeat && *NoHeartBeat != VARIANT_FALSE;
        control_->init(textOf(required(Name)), required(Hwnd), noHeartBeat);
    });
}

STDMETHODIMP ControlObject::quit() noexcept {
    return guarded(errorSource(), [&] { control_->quit(); });
}

STDMETHODIMP ControlObject::GetConnections(_clsConnections** result) noexcept {
    return guarded(errorSource(), [&] {
        _clsConnections*& slot = required(result);
        // Null first, so that a failed create leaves no stray pointer. detach then hands the
        // reference to the caller, who must release it.
        slot = nullptr;
        slot = ConnectionsObject::create(state_).detach();
    });
}

void ControlObject::raise(const Event& event) {
    const EventEntry* entry = findEvent(event.id);
    if (!entry) return;
    // The table's order: numbers (ConId, then Reason) and the text.
    EventArgument arguments[3];
    // The next number to take from the event, counted apart from the position i. Two i codes and
    // then a text code give number(0), number(1) and event.data.
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < entry->arguments.size(); ++i) {
        if (entry->arguments[i] == 'i')
            arguments[i] = event.number(numbers++);
        else
            arguments[i] = std::u16string_view(event.data);
    }
    // Only the filled slots are passed on. The text is a view of event.data, so the event must
    // outlive this call.
    point_.fire(event.id, std::span<const EventArgument>(arguments, entry->arguments.size()));
}

}  // namespace kvos::com
