#include "sim/windows.h"

#include <stdexcept>

#include "sim/case_folding.h"

namespace kvos::sim {

namespace {

// One delivery through a window's chain, over the hooks as they stood when
// it began. A hook removed meanwhile is skipped; one added meanwhile sees
// only later messages.
class ChainCall {
public:
    // window_ is declared first and so is set before hooks_ and proc_ are copied through it; by
    // then the parameter has been moved from. The message is held by reference and must outlive
    // the call.
    ChainCall(std::shared_ptr<detail::Window> window, const WindowMessage& message)
        : window_(std::move(window)), hooks_(window_->hooks), proc_(window_->proc), message_(message) {}

    LResult run() const { return callBelow(hooks_.size()); }

private:
    LResult callBelow(std::size_t level) const {
        // The hook added last runs first. With two hooks, run starts at level 2 and calls hook 1;
        // its passOn calls level 1, which reaches hook 0, and that one's passOn calls level 0, the
        // window's own procedure. The loop goes round again only to skip a removed hook.
        for (std::size_t i = level; i-- > 0;) {
            const auto& entry = hooks_[i];
            // Each hooking gets a fresh id, so a hook removed and added again during this delivery
            // is not taken for its old entry.
            if (!window_->holds(entry.id)) continue;
            // Captures this, so passOn is valid only while the delivery is running. A hook that
            // does not call it keeps the message from everything below.
            PassOn passOn = [this, i] { return callBelow(i); };
            return entry.hook->windowProc(message_, passOn);
        }
        return callHostProc();
    }

    LResult callHostProc() const {
        // A window destroyed by a hook further up has no procedure left to ask, so the rest of the
        // chain answers 0.
        if (!window_->live || !proc_ || !*proc_) return 0;
        return (*proc_)(message_);
    }

    std::shared_ptr<detail::Window> window_;  // keeps the window while it is being destroyed
    std::vector<detail::Window::Hook> hooks_;
    std::shared_ptr<const HostProc> proc_;  // keeps a procedure replaced during its own call
    const WindowMessage& message_;
};

}  // namespace

// ---- the desktop's windows ---------------------------------------------------

std::shared_ptr<detail::Window> SimDesktop::liveWindow(Hwnd window) const {
    auto found = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->handle == window; });
    return found == windows_.end() ? nullptr : *found;
}

std::shared_ptr<detail::Window> SimDesktop::requireLiveWindow(Hwnd window) const {
    auto found = liveWindow(window);
    if (!found) throw std::invalid_argument("no live window " + std::to_string(window));
    return found;
}

Hwnd SimDesktop::findWindow(std::u16string_view title) const {
    // windows_ is in creation order, so the first match is the oldest window.
    for (const auto& window : windows_)
        if (caseFolder_->equal(window->title, title)) return window->handle;
    return 0;
}

bool SimDesktop::hasTitle(Hwnd handle, std::u16string_view title) const {
    const auto window = liveWindow(handle);
    return window && caseFolder_->equal(window->title, title);
}

std::u16string SimDesktop::windowTitle(Hwnd handle) const {
    const auto window = liveWindow(handle);
    return window ? window->title : std::u16string();
}

bool SimDesktop::isWindow(Hwnd window) const { return liveWindow(window) != nullptr; }

void SimDesktop::destroyWindow(Hwnd handle) {
    auto window = liveWindow(handle);
    // A procedure that calls destroyWindow again while handling WM_DESTROY returns here instead of
    // recursing.
    if (!window || window->destroying) return;
    window->destroying = true;
    // The window stays live and listed through both messages, so its procedures can still look it
    // up and unhook themselves. Only afterwards is it marked dead, which also stops any outer
    // delivery still in its chain.
    passThroughChain(window, WindowMessage{handle, WM_DESTROY_MESSAGE, 0, 0, nullptr});
    passThroughChain(window, WindowMessage{handle, WM_NCDESTROY_MESSAGE, 0, 0, nullptr});
    window->live = false;
    window->hooks.clear();
    std::erase(windows_, window);
}

void SimDesktop::setHung(Hwnd window, bool hung) { requireLiveWindow(window)->hung = hung; }
void SimDesktop::setTitle(Hwnd window, std::u16string title) { requireLiveWindow(window)->title = std::move(title); }

void SimDesktop::setNextHandle(Hwnd next) { nextHandle_ = next; }

// Takes the first free value from nextHandle_ upwards and remembers it for good, which keeps a
// destroyed window's handle from coming back. After 0xFFFFFFFF the counter wraps to 0, which the
// next call skips, trying 1.
Hwnd SimDesktop::issueHandle() {
    // Counting in unsigned arithmetic wraps past the top bit without overflow.
    auto next = static_cast<std::uint32_t>(nextHandle_);
    while (next == 0 || issuedHandles_.count(static_cast<Hwnd>(next))) ++next;
    auto handle = static_cast<Hwnd>(next);
    issuedHandles_.insert(handle);
    nextHandle_ = static_cast<Hwnd>(next + 1);
    return handle;
}

Hwnd SimDesktop::createWindow(SimThread& owner, std::u16string title, HostProc proc) {
    auto window = std::make_shared<detail::Window>();
    window->handle = issueHandle();
    window->owner = &owner;
    window->title = std::move(title);
    window->proc = std::make_shared<const HostProc>(std::move(proc));
    windows_.push_back(window);
    return window->handle;
}

const std::vector<SimDesktop::Envelope>& SimDesktop::deliveredCopyData() const { return deliveredCopyData_; }
void SimDesktop::clearDeliveredCopyData() { deliveredCopyData_.clear(); }

void SimDesktop::recordCopyData(Hwnd destination, std::uintptr_t wParam, const CopyDataView* copyData) {
    Envelope envelope{destination, static_cast<Hwnd>(static_cast<std::uint32_t>(wParam)), 0, {}};
    if (copyData) {
        envelope.dwData = copyData->dwData;
        // A null lpData leaves the recorded bytes empty whatever cbData says; dwData is kept all
        // the same.
        if (copyData->lpData)
            envelope.bytes.assign(static_cast<const char*>(copyData->lpData), copyData->cbData);
    }
    deliveredCopyData_.push_back(std::move(envelope));
}

LResult SimDesktop::passThroughChain(const std::shared_ptr<detail::Window>& window, const WindowMessage& message) {
    return ChainCall(window, message).run();
}

Delivery SimDesktop::deliver(Hwnd destination, std::uint32_t message, std::uintptr_t wParam,
                             const CopyDataView* copyData) {
    return deliverFrom(nullptr, destination, message, wParam, copyData);
}

Delivery SimDesktop::deliverFrom(const SimThread* sender, Hwnd destination, std::uint32_t message,
                                 std::uintptr_t wParam, const CopyDataView* copyData) {
    auto window = liveWindow(destination);
    if (!window) return {DeliveryOutcome::noSuchWindow, 0};
    // Tested before recording, so a delivery that times out does not show up in deliveredCopyData.
    if (window->hung) return {DeliveryOutcome::timedOut, 0};
    bool isCopyData = message == WM_COPYDATA_MESSAGE;
    if (isCopyData) recordCopyData(destination, wParam, copyData);
    WindowMessage windowMessage{destination, message, wParam, reinterpret_cast<std::intptr_t>(copyData),
                                isCopyData ? copyData : nullptr};
    answering_.push_back({sender, window->owner});
    // Popping in a destructor keeps the stack balanced when a procedure throws.
    struct Pop {
        std::vector<Answering>& stack;
        ~Pop() { stack.pop_back(); }
    } pop{answering_};
    const LResult returned = passThroughChain(window, windowMessage);
    // Taken only after the chain has run: nested deliveries push onto the same vector and may move
    // its elements. They have popped their own frames by now, so the last one is this delivery's.
    const Answering& frame = answering_.back();
    // As Windows does: once the sender has its answer, the return answers no one.
    return {DeliveryOutcome::answered, frame.answered ? frame.answer : returned};
}

bool SimDesktop::answerSender(const SimThread& receiver, LResult answer) {
    if (answering_.empty()) return false;
    Answering& frame = answering_.back();
    // Only the thread receiving the innermost message may answer, once, and not when it sent the
    // message itself. A raw sender is null and so never equals the receiver, which lets its
    // messages be answered early.
    if (frame.receiver != &receiver || frame.sender == &receiver || frame.answered) return false;
    frame.answered = true;
    frame.answer = answer;
    earlyAnswers_.push_back(answer);
    return true;
}

// ---- a thread's windows -------------------------------------------------------

Hwnd SimThread::createWindow(std::u16string title, HostProc proc) {
    return desktop_.createWindow(*this, std::move(title), std::move(proc));
}

void SimThread::setWindowProc(Hwnd window, HostProc proc) {
    auto target = desktop_.requireLiveWindow(window);
    if (target->owner != this) throw std::invalid_argument("window belongs to another thread");
    // A delivery already under way keeps the procedure it started with; the new one gets later
    // messages.
    target->proc = std::make_shared<const HostProc>(std::move(proc));
}

bool SimThread::isHooked(Hwnd window) const {
    auto target = desktop_.liveWindow(window);
    return target && !target->hooks.empty();
}

// As FindWindowA looks up: the title as the ANSI code page has it, so a
// character the page lacks is looked for as its substitute.
Hwnd SimThread::findWindow(std::u16string_view title) { return desktop_.findWindow(fromAnsi(toAnsi(title))); }
bool SimThread::hasTitle(Hwnd window, std::u16string_view title) {
    // Only the title sought passes through the code page; the window's own title is compared as
    // stored.
    return desktop_.hasTitle(window, fromAnsi(toAnsi(title)));
}
std::u16string SimThread::windowTitle(Hwnd window) { return desktop_.windowTitle(window); }

Delivery SimThread::sendCopyData(const CopyDataSend& send, std::chrono::milliseconds /*boundedWait*/) {
    // The view points into the caller's payload without copying. That is enough because the
    // delivery finishes before this returns; a receiver that needs the bytes later has to copy
    // them.
    CopyDataView view{send.dwData, static_cast<std::uint32_t>(send.payload.size()), send.payload.data()};
    // Widening through unsigned 32 bits keeps a handle with the top bit set, such as 0x80000001,
    // from being sign-extended.
    auto wParam = static_cast<std::uintptr_t>(static_cast<std::uint32_t>(send.wParam));
    return desktop_.deliverFrom(this, send.destination, WM_COPYDATA_MESSAGE, wParam, &view);
}

bool SimThread::answerSender(LResult answer) { return desktop_.answerSender(*this, answer); }

bool SimThread::hookWindow(Hwnd window, WindowHook& hook) {
    auto target = desktop_.liveWindow(window);
    // Refuses a dead window, another thread's window and a hook already in the chain, so a hook is
    // present at most once.
    if (!target || target->owner != this || target->find(hook) != target->hooks.end()) return false;
    target->hooks.push_back({&hook, desktop_.nextHookId_++});
    return true;
}

void SimThread::unhookWindow(Hwnd window, WindowHook& hook) {
    auto target = desktop_.liveWindow(window);
    if (!target) {
        ++desktop_.giveBacksToDeadWindows_;
        return;
    }
    auto found = target->find(hook);
    if (found != target->hooks.end()) target->hooks.erase(found);
}

}  // namespace kvos::sim
