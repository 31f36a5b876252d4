// The state that all controls of one thread share, and the window procedure
// installed on every window a control of the thread takes over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection/clsConnections.h"
#include "platform/platform.h"
#include "transport/FiFo.h"

namespace kvos {

class uctrlKVOS;

class ModWM : public WindowHook {
public:
    // The calling thread's state, created on its first use.
    static std::shared_ptr<ModWM> of(Platform& platform);

    explicit ModWM(Platform& platform) : platform(platform), connections(this) {}
    ModWM(const ModWM&) = delete;
    ModWM& operator=(const ModWM&) = delete;

    Platform& platform;
    std::int16_t traceOn = 0;
    Hwnd hostHwnd = 0;
    std::u16string localName;
    clsConnections connections;
    FiFo rxQueue;
    std::u16string logFileName;
    // Set while the tick's message box for an unknown type is open.
    bool messageBoxOpen = false;

    // The control on which received messages are handled and events raised:
    // the one created last among those still alive, or none.
    std::shared_ptr<uctrlKVOS> activeControl() const;
    void controlCreated(const std::shared_ptr<uctrlKVOS>& control);
    void controlDestroyed(const uctrlKVOS* control);

    // Window take-over, counted per window so that two controls of the
    // thread that take over one window install the procedure once.
    bool takeOver(Hwnd window);
    void giveBack(Hwnd window);
    bool isTakenOver(Hwnd window) const { return takenOver_.contains(window); }

    LResult windowProc(const WindowMessage& message, const PassOn& passOn) override;

private:
    // False when the queue refuses the item.
    bool receiveCopyData(const CopyDataView& copyData);

    std::vector<std::weak_ptr<uctrlKVOS>> controls_;  // in creation order
    std::map<Hwnd, int> takenOver_;                   // window -> controls holding it
};

}  // namespace kvos
