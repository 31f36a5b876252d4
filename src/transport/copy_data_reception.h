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
    // Whether onQueued will wake the thread's loop (no wake-up is on its
    // way yet). Only then is a sender on another thread answered before
    // it: answering early is itself a trip to the window system, which
    // pays only where it spares the sender waiting for the wake-up.
    std::function<bool()> wakeUpDue;

    // Window take-over, counted per window so that two controls of the
    // thread that take over one window install the procedure once.
    bool takeOver(Hwnd window);
    void giveBack(Hwnd window);
    bool isTakenOver(Hwnd window) const { return takenOver_.contains(window); }

    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override;

private:
    // False when the queue refuses the item.
    bool receiveCopyData(const CopyDataView& copyData);
    void announceQueued(LResult answer);

    Platform& platform_;
    std::map<Hwnd, int> takenOver_;  // window -> controls holding it
};

}  // namespace kvos
