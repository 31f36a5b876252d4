// What every process of the peer benchmark is made of: the clock, its
// output lines, its input lines, plain top-level windows, and the control on
// a window of its own, hosted as every program of ours hosts it
// (src/hosting). Only the published interface of the control (the generated
// kvos_idl.h) and Win32 are used here.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/events.h"
#include "hosting/control_host.h"
#include "hosting/message_loop.h"
#include "winutil/resource.h"
#include "winutil/text.h"

namespace kvos::bench {

// ---- time and output -------------------------------------------------------

// Seconds on the performance counter, comparable between the processes of
// one machine.
double now();
// User plus kernel time of this process, in seconds.
double cpuSeconds();
// One line to standard output, flushed at once: the driver reads it.
void emit(const std::string& line);
// Fails the process with a reason the driver shows.
[[noreturn]] void fail(const std::string& why);

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// ---- COM ownership ----------------------------------------------------------

// A BSTR made from a wide text, in the shared owner.
inline winutil::unique_bstr bstr(std::wstring_view text) {
    return winutil::makeBstr({reinterpret_cast<const char16_t*>(text.data()), text.size()});
}

// ---- windows ----------------------------------------------------------------

// Posted to a window with one input line (lParam: a std::string* it takes over).
constexpr UINT WM_BENCH_LINE = WM_APP + 1;
// Posted once standard input has ended.
constexpr UINT WM_BENCH_INPUT_END = WM_APP + 2;
// Free for the programs' own posted messages.
constexpr UINT WM_BENCH_USER = WM_APP + 16;

// A plain top-level window with a title, as a hand-written peer has. Every
// message goes to `handler` first; one it does not take goes to
// DefWindowProcW.
class TitledWindow : public hosting::HostWindow {
public:
    TitledWindow(const std::wstring& title, Handler handler);
};

// The bytes of a WM_COPYDATA up to its first zero byte.
std::string_view copyDataText(LPARAM lParam);
// Sends `bytes` and a zero byte as one WM_COPYDATA, as a hand-written peer
// does; returns what the receiver answered.
LRESULT sendCopyData(HWND to, HWND from, ULONG_PTR type, std::string_view bytes);

// Reads standard input on a thread of its own and posts each line, then the
// end, to `window`.
void startInputReader(HWND window);

// The thread's loop, which every process of the benchmark runs.
hosting::MessageLoop& messageLoop();
// Keeps the loop running until `done` holds or `timeoutSeconds` pass (false
// then), or until WM_QUIT (false). `done` is asked after every message and
// at least every `pollSeconds`.
bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds, double pollSeconds = 0.02);
// Keeps the loop running for `seconds`, waking for messages only: an idle
// process stays idle.
void pumpFor(double seconds);

// ---- the control ------------------------------------------------------------

// The control's events, decoded by the sink every host of ours shares.
using ControlEvent = Event;

// The control on a window of its own titled `title`, created through COM
// with its events advised and init called with the title and handle. The
// messages the control leaves to its host go to `onMessage`; the window
// counts what each WM_COPYDATA it sees carries, per dwData, as seen on the
// wire.
class Control {
public:
    using Handler = std::function<void(const ControlEvent&)>;

    Control(const std::wstring& title, Handler handler, hosting::HostWindow::Handler onMessage = {});
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    HWND hwnd() const { return host_.window().hwnd(); }
    // cbData of the last WM_COPYDATA with this dwData, 0 before any.
    DWORD lastWireBytes(ULONG_PTR type) const;

    LONG sendUnitData(std::wstring_view to, std::wstring_view text);
    // Early bound: through the vtable.
    LONG sendData(LONG ConId, std::wstring_view text);
    // Late bound: IDispatch::Invoke with the dispid looked up once by name.
    LONG sendDataLateBound(LONG ConId, std::wstring_view text);
    LONG openConnection(LONG ConId, const std::wstring& to);
    LONG accept(LONG ConId);
    LONG closeConnection(LONG ConId);

private:
    _uctrlKVOS* control() const { return host_.control(); }

    hosting::ControlHost host_;
    std::map<ULONG_PTR, DWORD> wireBytes_;
    DISPID sendDataId_ = DISPID_UNKNOWN;
};

}  // namespace kvos::bench
