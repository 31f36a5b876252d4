// The control on a window of this program, reached through its published
// interface only: a hidden window that carries the control's messages, COM,
// the control created from the registry, and an event sink advised on the
// control's source interface.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "winutil/windows_headers.h"

#include <ole2.h>
#include <ocidl.h>

#include "host/events.h"
#include "kvos_idl.h"

namespace kvos::stress {

using EventHandler = std::function<void(const Event&)>;

class ControlHost {
public:
    ControlHost() = default;
    ~ControlHost();
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // Creates the window titled `title`, the control and its sink, and calls
    // init; the failing step's description when one fails.
    std::optional<std::string> start(const std::wstring& title, EventHandler onEvent);

    HWND window() const { return window_; }

    // The control's result code, or the failing HRESULT as a negative number.
    LONG sendUnitData(const std::wstring& title, const std::wstring& text);
    LONG openConnection(LONG ConId, const std::wstring& title);
    LONG accept(LONG ConId);
    LONG sendData(LONG ConId, const std::wstring& text);

private:
    bool createWindow(const std::wstring& title);
    HRESULT advise(EventHandler onEvent);

    HWND window_ = nullptr;
    bool comStarted_ = false;
    _uctrlKVOS* control_ = nullptr;
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
};

}  // namespace kvos::stress
