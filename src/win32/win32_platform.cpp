#include "win32/win32_platform.h"

#include "winutil/windows_headers.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>
#include <system_error>

#include "win32/hwnd_value.h"
#include "win32/timer_window.h"
#include "winutil/resource.h"

namespace kvos::win32 {

// What a WM_COPYDATA's lParam points to, and the bytes it points to in turn.
struct OutgoingCopyData {
    COPYDATASTRUCT envelope{};
    std::string payload;
};

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* wide(std::u16string_view text) { return reinterpret_cast<const wchar_t*>(text.data()); }

int lengthOf(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for a Windows conversion");
    return static_cast<int>(size);
}

std::system_error lastError(const char* what) {
    return {static_cast<int>(GetLastError()), std::system_category(), what};
}

// A message as our window procedure received it, and what became of passing
// it on to the procedure below.
struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    WNDPROC below;
    bool unicode;
    bool passedOn = false;
    LRESULT answer = 0;

    LRESULT passOn() {
        answer = unicode ? CallWindowProcW(below, hwnd, message, wParam, lParam)
                         : CallWindowProcA(below, hwnd, message, wParam, lParam);
        passedOn = true;
        return answer;
    }
};

WindowMessage windowMessageOf(const Received& received, CopyDataView& copyData) {
    WindowMessage message{fromHwnd(received.hwnd), received.message, static_cast<std::uintptr_t>(received.wParam),
                          static_cast<std::intptr_t>(received.lParam), nullptr};
    if (received.message == WM_COPYDATA && received.lParam != 0) {
        const auto* sent = reinterpret_cast<const COPYDATASTRUCT*>(received.lParam);
        copyData = {sent->dwData, sent->cbData, sent->lpData};
        message.copyData = &copyData;
    }
    return message;
}

WNDPROC procedureOf(HWND hwnd, bool unicode) {
    return reinterpret_cast<WNDPROC>(unicode ? GetWindowLongPtrW(hwnd, GWLP_WNDPROC)
                                             : GetWindowLongPtrA(hwnd, GWLP_WNDPROC));
}

// Set through the call of the window's own character set, so that the window
// stays Unicode or ANSI as it was; returns the procedure it replaces.
WNDPROC replaceProcedure(HWND hwnd, bool unicode, WNDPROC procedure) {
    const auto value = reinterpret_cast<LONG_PTR>(procedure);
    return reinterpret_cast<WNDPROC>(unicode ? SetWindowLongPtrW(hwnd, GWLP_WNDPROC, value)
                                             : SetWindowLongPtrA(hwnd, GWLP_WNDPROC, value));
}

// Envelopes and payloads of sends that gave up waiting on a window of this
// process. Windows copies a WM_COPYDATA only into another process; a receiver
// of ours that had taken the message may still be reading the sender's
// envelope and bytes, at any later time, so they are kept for as long as the
// process lives.
void keepForTheProcess(std::unique_ptr<OutgoingCopyData> outgoing) {
    static std::mutex guard;
    static std::vector<std::unique_ptr<OutgoingCopyData>> kept;
    const std::lock_guard lock(guard);
    kept.push_back(std::move(outgoing));
}

bool inThisProcess(HWND window) {
    DWORD process = 0;
    return GetWindowThreadProcessId(window, &process) != 0 && process == GetCurrentProcessId();
}

// A procedure of ours left in a window's chain runs for as long as the window
// lives: the code must stay loaded as long, whatever the module's users do.
void pinThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinThisModule), &module);
}

void WINAPI destroyPlatform(void* platform) { delete static_cast<Win32Platform*>(platform); }

}  // namespace

// Fiber-local storage rather than thread_local: Windows destroys the object
// when the thread ends, through the slot's callback. mingw's thread_local
// destructors and its emulated TLS run in either order at thread exit and may
// free memory still in use.

Win32Platform& Win32Platform::forCurrentThread() {
    static const DWORD slot = FlsAlloc(&destroyPlatform);
    if (slot == FLS_OUT_OF_INDEXES) throw lastError("FlsAlloc");
    if (auto* platform = static_cast<Win32Platform*>(FlsGetValue(slot))) return *platform;
    std::unique_ptr<Win32Platform> platform(new Win32Platform());
    if (!FlsSetValue(slot, platform.get())) throw lastError("FlsSetValue");
    return *platform.release();
}

Win32Platform::~Win32Platform() {
    state_.reset();
    timers_.reset();
    // Windows that outlive the thread's platform get their procedures back
    // where that is still possible.
    for (const TakeOver& held : takeOvers_)
        if (IsWindow(held.hwnd) && procedureOf(held.hwnd, held.unicode) == &Win32Platform::takenOverProcedure)
            replaceProcedure(held.hwnd, held.unicode, held.below);
}

std::shared_ptr<ModWM>& Win32Platform::threadStateSlot() { return state_; }

Hwnd Win32Platform::findWindow(std::u16string_view title) {
    const std::string ansi = toAnsi(title);
    return fromHwnd(FindWindowA(nullptr, ansi.c_str()));
}

bool Win32Platform::hasTitle(Hwnd window, std::u16string_view title) {
    // FindWindowA compares the title it is given, as the code page carries
    // it, with each window's own text, ignoring case.
    const std::u16string wanted = fromAnsi(toAnsi(title));
    // InternalGetWindowText reads the text the window system keeps and sends
    // no message, so a hung window cannot stall it.
    std::wstring text(wanted.size() + 2, L'\0');
    const int length = InternalGetWindowText(toHwnd(window), text.data(), static_cast<int>(text.size()));
    if (length <= 0 && !wanted.empty()) return false;
    if (length == 0 && !IsWindow(toHwnd(window))) return false;
    return CompareStringOrdinal(text.data(), length, wide(wanted), lengthOf(wanted.size()), TRUE) == CSTR_EQUAL;
}

Delivery Win32Platform::sendCopyData(const CopyDataSend& send, std::chrono::milliseconds boundedWait) {
    // No IsWindow first: it is a second round trip to the window server, and
    // racy; the send itself fails with ERROR_INVALID_WINDOW_HANDLE.
    const HWND destination = toHwnd(send.destination);

    // Sent from storage of our own, which a receiver may need past the send.
    std::unique_ptr<OutgoingCopyData> outgoing = takeOutgoing();
    outgoing->payload.assign(send.payload);
    COPYDATASTRUCT& copyData = outgoing->envelope;
    copyData.dwData = send.dwData;
    copyData.cbData = static_cast<DWORD>(outgoing->payload.size());
    copyData.lpData = outgoing->payload.data();
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(boundedWait.count(), 0, UINT_MAX - 1);

    // Without SMTO_BLOCK: while it waits, this thread still answers what is
    // sent to its own windows, so two peers sending to each other both get
    // through.
    DWORD_PTR answer = 0;
    const bool toOwnWindow = takeOverOf(destination) != nullptr;
    sendsToOwnWindows_ += toOwnWindow;
    SetLastError(ERROR_SUCCESS);
    const LRESULT sent = SendMessageTimeoutA(destination, WM_COPYDATA, reinterpret_cast<WPARAM>(toHwnd(send.wParam)),
                                             reinterpret_cast<LPARAM>(&copyData), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                                             static_cast<UINT>(timeout), &answer);
    const DWORD error = GetLastError();
    sendsToOwnWindows_ -= toOwnWindow;
    if (sent == 0 && error != ERROR_INVALID_WINDOW_HANDLE && inThisProcess(destination))
        keepForTheProcess(std::move(outgoing));
    else
        returnOutgoing(std::move(outgoing));
    if (sent != 0) return {DeliveryOutcome::answered, static_cast<LResult>(answer)};
    if (error == ERROR_INVALID_WINDOW_HANDLE) return {DeliveryOutcome::noSuchWindow, 0};
    return {DeliveryOutcome::timedOut, 0};
}

bool Win32Platform::answerSender(LResult answer) {
    // InSendMessageEx speaks of the innermost message sent from another
    // thread, which a message this thread sends itself meanwhile would be
    // taken for: only the outermost message of our procedure is answered,
    // and none while a send of ours to a window of this thread runs.
    if (procedureDepth_ != 1 || sendsToOwnWindows_ > 0) return false;
    if ((InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_REPLIED)) != ISMEX_SEND) return false;
    return ReplyMessage(answer) != FALSE;
}

// The take-over replaces the window's procedure and chains to the one below by
// hand. A comctl32 subclass would do the chaining for us, but it looks its
// data up as a window property on every message, which under Wine is a round
// trip to the window server; our records are this thread's own.

bool Win32Platform::hookWindow(Hwnd window, WindowHook& hook) {
    const HWND hwnd = toHwnd(window);
    // A window of another thread cannot be taken over from here.
    if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return false;
    if (TakeOver* held = takeOverOf(hwnd)) {
        // Still chained after being given back under another procedure: in use again.
        if (!held->hook) held->hook = &hook;
        return held->hook == &hook;
    }
    const bool unicode = IsWindowUnicode(hwnd) != FALSE;
    SetLastError(ERROR_SUCCESS);
    const WNDPROC below = replaceProcedure(hwnd, unicode, &Win32Platform::takenOverProcedure);
    if (!below && GetLastError() != ERROR_SUCCESS) return false;
    takeOvers_.push_back({hwnd, below, &hook, unicode});
    return true;
}

void Win32Platform::unhookWindow(Hwnd window, WindowHook& hook) {
    const HWND hwnd = toHwnd(window);
    TakeOver* held = takeOverOf(hwnd);
    if (!held || held->hook != &hook) return;
    // Only a procedure that is still on top can be taken out; under another
    // one, ours stays in the chain and passes every message on untouched.
    if (procedureOf(hwnd, held->unicode) != &Win32Platform::takenOverProcedure) {
        held->hook = nullptr;
        pinThisModule();
        return;
    }
    replaceProcedure(hwnd, held->unicode, held->below);
    forgetTakeOver(hwnd);
}

Win32Platform::TakeOver* Win32Platform::takeOverOf(HWND hwnd) {
    const auto found = std::find_if(takeOvers_.begin(), takeOvers_.end(),
                                    [hwnd](const TakeOver& takeOver) { return takeOver.hwnd == hwnd; });
    return found == takeOvers_.end() ? nullptr : &*found;
}

void Win32Platform::forgetTakeOver(HWND hwnd) {
    std::erase_if(takeOvers_, [hwnd](const TakeOver& takeOver) { return takeOver.hwnd == hwnd; });
}

LRESULT CALLBACK Win32Platform::takenOverProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return forCurrentThread().takenOver(hwnd, message, wParam, lParam);
}

LRESULT Win32Platform::takenOver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const TakeOver* held = takeOverOf(hwnd);
    if (!held) return DefWindowProcW(hwnd, message, wParam, lParam);
    // Copied out: the hook may take over or give back windows meanwhile.
    Received received{hwnd, message, wParam, lParam, held->below, held->unicode};
    WindowHook* const hook = held->hook;
    // The window is going: its procedure goes with it, nothing to give back.
    if (message == WM_NCDESTROY) forgetTakeOver(hwnd);
    if (!hook) return received.passOn();
    try {
        CopyDataView copyData;
        const WindowMessage windowMessage = windowMessageOf(received, copyData);
        // Captures one pointer, so the function object needs no allocation.
        const PassOn passOn = [&received] { return received.passOn(); };
        struct Depth {
            int& depth;
            explicit Depth(int& d) : depth(++d) {}
            ~Depth() { --depth; }
        } depth(procedureDepth_);
        return hook->windowProc(windowMessage, passOn);
    } catch (...) {
        // Nothing may leave a window procedure; the window still gets the
        // message, once.
        return received.passedOn ? received.answer : received.passOn();
    }
}

// One pass each way, into room for the longest result: the page's bytes per
// UTF-16 unit (two for a double-byte page, three for UTF-8), one unit per
// byte the other way.
void Win32Platform::appendToAnsi(std::string& bytes, std::u16string_view text) {
    if (text.empty()) return;
    const bool utf8 = GetACP() == CP_UTF8;
    // Left to itself Windows writes a look-alike for some characters the
    // page lacks ("O" for an omega); the core wants the page's "?" for all
    // of them. UTF-8 as the ANSI page lacks nothing and takes no such flag.
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const std::size_t start = bytes.size();
    const std::size_t room = text.size() * (utf8 ? 3 : 2);
    bytes.resize(start + room);
    const int size = WideCharToMultiByte(CP_ACP, flags, wide(text), lengthOf(text.size()), bytes.data() + start,
                                         lengthOf(room), nullptr, nullptr);
    if (size <= 0) {
        bytes.resize(start);
        throw lastError("WideCharToMultiByte");
    }
    bytes.resize(start + static_cast<std::size_t>(size));
}

void Win32Platform::appendFromAnsi(std::u16string& text, std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t start = text.size();
    text.resize(start + bytes.size());
    const int size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), lengthOf(bytes.size()),
                                         reinterpret_cast<wchar_t*>(text.data() + start), lengthOf(bytes.size()));
    if (size <= 0) {
        text.resize(start);
        throw lastError("MultiByteToWideChar");
    }
    text.resize(start + static_cast<std::size_t>(size));
}

bool Win32Platform::postToThread(std::function<void()> callback) {
    if (!timers_) timers_ = TimerWindow::create();
    return timers_->post(std::move(callback));
}

std::chrono::milliseconds Win32Platform::steadyClock() { return std::chrono::milliseconds(GetTickCount64()); }

std::unique_ptr<OutgoingCopyData> Win32Platform::takeOutgoing() {
    if (outgoing_.empty()) return std::make_unique<OutgoingCopyData>();
    std::unique_ptr<OutgoingCopyData> outgoing = std::move(outgoing_.back());
    outgoing_.pop_back();
    return outgoing;
}

void Win32Platform::returnOutgoing(std::unique_ptr<OutgoingCopyData> outgoing) {
    // A few suffice: one per send in progress on this thread (a send may
    // nest inside another through a host's window procedure).
    constexpr std::size_t kept = 4;
    if (outgoing_.size() < kept) outgoing_.push_back(std::move(outgoing));
}

std::unique_ptr<Timer> Win32Platform::createTimer(std::chrono::milliseconds interval, bool enabled,
                                                  std::function<void()> onTick) {
    if (!timers_) timers_ = TimerWindow::create();
    return timers_->createTimer(interval, enabled, std::move(onTick));
}

void Win32Platform::messageBox(std::u16string_view text, std::u16string_view caption) {
    const std::string ansiText = toAnsi(text);
    const std::string ansiCaption = toAnsi(caption);
    MessageBoxA(GetActiveWindow(), ansiText.c_str(), ansiCaption.c_str(), MB_OK);
}

LocalTime Win32Platform::localTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::u16string Win32Platform::formatTime(const LocalTime& time) {
    SYSTEMTIME at{};
    at.wYear = static_cast<WORD>(time.year);
    at.wMonth = static_cast<WORD>(time.month);
    at.wDay = static_cast<WORD>(time.day);
    at.wHour = static_cast<WORD>(time.hour);
    at.wMinute = static_cast<WORD>(time.minute);
    at.wSecond = static_cast<WORD>(time.second);
    wchar_t text[128];
    const int length = GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &at, nullptr, text, static_cast<int>(std::size(text)));
    if (length <= 0) return {};
    return {reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length - 1)};
}

bool Win32Platform::appendToFile(std::u16string_view fileName, std::string_view bytes) {
    // A zero inside the name would silently name another file.
    if (fileName.empty() || fileName.find(u'\0') != std::u16string_view::npos) return false;
    const std::wstring name(wide(fileName), fileName.size());
    const winutil::unique_handle file(CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace kvos::win32
