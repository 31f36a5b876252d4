// What every process of the peer benchmark is made of: the clock, its
// output lines, its input lines, top-level windows, and the control created
// through COM with its events advised. Only the published interface of the
// control (the generated kvos_idl.h) and Win32 are used here.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/events.h"
#include "winutil/com_ptr.h"
#include "winutil/resource.h"
#include "winutil/text.h"
#include "kvos_idl.h"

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

// The shared owners: a COM pointer, and a BSTR made from a wide text.
template <typename T>
using ComPtr = winutil::com_ptr<T>;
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

// A top-level window with a title. Every message goes to `handler` first;
// one it does not take goes to DefWindowProcW. A WM_COPYDATA the handler
// sees is also counted: its size is kept per dwData, as seen on the wire.
class TitledWindow {
public:
    using Handler = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)>;

    TitledWindow(const std::wstring& title, Handler handler);
    ~TitledWindow();
    TitledWindow(const TitledWindow&) = delete;
    TitledWindow& operator=(const TitledWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    // The handle as the control's init takes it.
    LONG number() const { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(hwnd_)); }
    // cbData of the last WM_COPYDATA with this dwData, 0 before any.
    DWORD lastWireBytes(ULONG_PTR type) const;

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
    Handler handler_;
    std::map<ULONG_PTR, DWORD> wireBytes_;
};

// The bytes of a WM_COPYDATA up to its first zero byte.
std::string_view copyDataText(LPARAM lParam);
// Sends `bytes` and a zero byte as one WM_COPYDATA, as a hand-written peer
// does; returns what the receiver answered.
LRESULT sendCopyData(HWND to, HWND from, ULONG_PTR type, std::string_view bytes);

// Reads standard input on a thread of its own and posts each line, then the
// end, to `window`.
void startInputReader(HWND window);

// Runs the thread's GetMessage/DispatchMessage loop until `done` holds or
// `timeoutSeconds` pass (false then), or until WM_QUIT (false, reposted).
// `done` is asked after every message and at least every `pollSeconds`.
bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds, double pollSeconds = 0.02);
// Keeps the loop running for `seconds`, woken by its own timer only once a
// second: an idle process stays idle.
void pumpFor(double seconds);

// ---- the control ------------------------------------------------------------

// The control's events, decoded by the sink every host of ours shares.
using ControlEvent = Event;

// The control on `window`: created through COM, its events advised, init
// called with the window's title and handle.
class Control {
public:
    using Handler = std::function<void(const ControlEvent&)>;

    Control(const TitledWindow& window, const std::wstring& title, Handler handler);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    LONG sendUnitData(std::wstring_view to, std::wstring_view text);
    // Early bound: through the vtable.
    LONG sendData(LONG ConId, std::wstring_view text);
    // Late bound: IDispatch::Invoke with the dispid looked up once by name.
    LONG sendDataLateBound(LONG ConId, std::wstring_view text);
    LONG openConnection(LONG ConId, const std::wstring& to);
    LONG accept(LONG ConId);
    LONG closeConnection(LONG ConId);

private:
    ComPtr<_uctrlKVOS> control_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    DISPID sendDataId_ = DISPID_UNKNOWN;
};

// COM for the thread, for as long as it lives.
class Apartment {
public:
    Apartment();
    ~Apartment() { CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
};

}  // namespace kvos::bench
