// Reception: the window procedure installed on every window that a control
// of the thread takes over. It only copies a WM_COPYDATA payload into one
// item of the receive queue; everything else happens in the tick.
#pragma once

#include <functional>
#include <map>

#include "platform/platform.h"
#include "transport/FiFo.h"

namespace kvos {

class CopyDataReception : public WindowHook {
public:
    explicit CopyDataReception(Platform& platform) : platform_(platform) {}
    CopyDataReception(const CopyDataReception&) = delete;
    CopyDataReception& operator=(const CopyDataReception&) = delete;

    FiFo rxQueue;
    // Called inside the window procedure after each item is queued, once
    // the sender has its answer.
    std::function<void()> onQueued;
    // Asked after an item from the window `sender` (the message's wParam) is
    // queued: whether that sender is answered before onQueued runs, if it is
    // on another thread. Answering early is itself a trip to the window
    // system, which pays only where it spares the sender waiting for the
    // wake-up that onQueued posts and the sender has more to do than wait
    // for a message of ours. Unset: always.
    std::function<bool(Hwnd sender)> answerEarly;

    // Window take-over, counted per window so that two controls of the
    // thread that take over one window install the procedure once.
    bool takeOver(Hwnd window);
    void giveBack(Hwnd window);
    bool isTakenOver(Hwnd window) const { return takenOver_.contains(window); }

    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override;

private:
    // False when the queue refuses the item.
    bool receiveCopyData(const CopyDataView& copyData);
    void announceQueued(const WindowMessage& message, LResult answer);

    Platform& platform_;
    std::map<Hwnd, int> takenOver_;  // window -> controls holding it
};

}  // namespace kvos
