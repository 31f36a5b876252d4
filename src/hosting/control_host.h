// The control hosted on a window of this program: the window, COM for the
// thread, the control created through COM (its early-bound interface), its
// events advised through the shared sink, and init with the window's title
// and handle. Each program adds its own calls, input and loop. Hosts on
// threads of their own are independent of each other; controls on one thread
// share the thread's state (the window and name given to init among it), so
// a program that needs several of them gives each its own thread.
#pragma once

#include <optional>
#include <string>

#include "hosting/event_sink.h"
#include "hosting/host_window.h"
#include "winutil/com_ptr.h"

namespace kvos::hosting {

class ControlHost {
public:
    // The steps of start(), in order; a failed one is reported with its
    // HRESULT (none for the window).
    enum class Step { window, com, control, sink, init };
    struct StartFailure {
        Step step;
        HRESULT hr = S_OK;
    };

    // `windowClass` names the class registered for the host's window.
    explicit ControlHost(const wchar_t* windowClass) : windowClass_(windowClass) {}
    ~ControlHost() { stop(); }
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // Creates the window titled `title`, which hands each message to
    // `onMessage` before the default; starts COM; creates the control;
    // advises a sink that hands each event to `onEvent` (and what it cannot
    // decode to `onEventError`); and calls init with the title and window.
    std::optional<StartFailure> start(const std::wstring& title, EventSink::Handler onEvent,
                                      EventSink::ErrorHandler onEventError = {},
                                      HostWindow::Handler onMessage = {});
    // The end, in the reverse order: the sink unadvised, the control
    // released while its window still stands, the window, then COM.
    void stop();
    // No more events to this program, for one that ends the control's work
    // (quit) while it is being taken apart.
    void unadvise();

    // The control, null before start().
    _uctrlKVOS* control() const { return control_.get(); }
    const HostWindow& window() const { return window_; }
    // The window's handle as init takes it.
    LONG windowNumber() const { return window_.number(); }

private:
    HRESULT advise(EventSink::Handler onEvent, EventSink::ErrorHandler onEventError);
    HRESULT init(const std::wstring& title);

    const wchar_t* windowClass_;
    HostWindow window_;
    bool comInitialised_ = false;
    winutil::com_ptr<_uctrlKVOS> control_;
    winutil::com_ptr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

}  // namespace kvos::hosting
