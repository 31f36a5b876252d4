#include "transport/copy_data_reception.h"

#include <exception>
#include <string_view>

#include "transport/copy_data_envelope.h"

namespace kvos {

namespace {

// What a sender sees when the queue refuses its message.
constexpr LResult queueFullAnswer = 1;

}  // namespace

LResult CopyDataReception::windowProc(const WindowMessage& message, const PassOn& passOn) {
    bool queued = false;
    bool refused = false;
    if (message.message == WM_COPYDATA_MESSAGE && message.copyData) {
        try {
            queued = receiveCopyData(*message.copyData);
            refused = !queued;
        } catch (const std::exception&) {
            refused = true;  // out of memory for the item: the sender learns of it
        }
    }
    // The procedure goes with the window; nothing is left to give back.
    if (message.message == WM_NCDESTROY_MESSAGE) takenOver_.erase(message.hwnd);
    LResult answer = passOn();
    if (refused && answer == 0) answer = queueFullAnswer;
    if (queued) announceQueued(message, answer);
    return answer;
}

void CopyDataReception::announceQueued(const WindowMessage& message, LResult answer) {
    // A sender on another thread is let go before this thread's loop is
    // woken: posting the wake-up costs a trip to the window system that the
    // sender need not wait for.
    const auto sender = static_cast<Hwnd>(static_cast<std::uint32_t>(message.wParam));
    if (!answerEarly || answerEarly(sender)) platform_.answerSender(answer);
    if (!onQueued) return;
    try {
        onQueued();
    } catch (const std::exception&) {
        // The item stays queued for the next tick.
    }
}

bool CopyDataReception::receiveCopyData(const CopyDataView& copyData) {
    if (!carriesMessageType(copyData)) return true;
    // Both the envelope and its bytes belong to the sender and are read here,
    // before the window procedure returns.
    const std::string_view bytes = copyDataText(copyData);
    QueueItem item;
    // No ANSI page gives more than one UTF-16 unit per byte.
    item.reserve(1 + bytes.size());
    item.push_back(static_cast<char16_t>(copyData.dwData));
    platform_.appendFromAnsi(item, bytes);
    return rxQueue.PutData(std::move(item));
}

bool CopyDataReception::takeOver(Hwnd window) {
    if (const auto held = takenOver_.find(window); held != takenOver_.end()) {
        ++held->second;
        return true;
    }
    if (!platform_.hookWindow(window, *this)) return false;
    takenOver_.emplace(window, 1);
    return true;
}

void CopyDataReception::giveBack(Hwnd window) {
    const auto held = takenOver_.find(window);
    if (held == takenOver_.end()) return;
    if (--held->second > 0) return;
    takenOver_.erase(held);
    platform_.unhookWindow(window, *this);
}

}  // namespace kvos
