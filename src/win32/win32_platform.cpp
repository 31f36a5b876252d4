#include "win32/win32_platform.h"

// commctrl.h needs windows.h before it.
#include "winutil/windows_headers.h"
#include <commctrl.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "win32/hwnd_value.h"
#include "win32/timer_window.h"
#include "winutil/resource.h"

namespace kvos::win32 {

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

// One message as our subclass procedure received it, and what became of
// passing it on.
struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool passedOn = false;
    LRESULT answer = 0;

    LRESULT passOn() {
        answer = DefSubclassProc(hwnd, message, wParam, lParam);
        passedOn = true;
        return answer;
    }
};

// The subclass id and reference data are both the hook, so two hooks stack
// as two subclasses and one hook taking a window over again stays one.
UINT_PTR subclassId(WindowHook& hook) { return reinterpret_cast<UINT_PTR>(&hook); }

LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                              DWORD_PTR refData) {
    // A subclass must be gone before the window is; removing it here still
    // lets DefSubclassProc reach the procedures below.
    if (message == WM_NCDESTROY) RemoveWindowSubclass(hwnd, &subclassProc, id);

    Received received{hwnd, message, wParam, lParam};
    try {
        CopyDataView copyData;
        WindowMessage windowMessage{fromHwnd(hwnd), message, static_cast<std::uintptr_t>(wParam),
                                    static_cast<std::intptr_t>(lParam), nullptr};
        if (message == WM_COPYDATA && lParam != 0) {
            const auto* sent = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            copyData = {sent->dwData, sent->cbData, sent->lpData};
            windowMessage.copyData = &copyData;
        }
        // Captures one pointer, so the function object needs no allocation.
        const PassOn passOn = [&received] { return received.passOn(); };
        return reinterpret_cast<WindowHook*>(refData)->windowProc(windowMessage, passOn);
    } catch (...) {
        // Nothing may leave a window procedure; the window still gets the
        // message, once.
        return received.passedOn ? received.answer : DefSubclassProc(hwnd, message, wParam, lParam);
    }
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
}

std::shared_ptr<ModWM>& Win32Platform::threadStateSlot() { return state_; }

Hwnd Win32Platform::findWindow(std::u16string_view title) {
    const std::string ansi = toAnsi(title);
    return fromHwnd(FindWindowA(nullptr, ansi.c_str()));
}

Delivery Win32Platform::sendCopyData(const CopyDataSend& send, std::chrono::milliseconds boundedWait) {
    const HWND destination = toHwnd(send.destination);
    if (!IsWindow(destination)) return {DeliveryOutcome::noSuchWindow, 0};

    COPYDATASTRUCT copyData{};
    copyData.dwData = send.dwData;
    copyData.cbData = static_cast<DWORD>(send.payload.size());
    copyData.lpData = const_cast<char*>(send.payload.data());
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(boundedWait.count(), 0, UINT_MAX - 1);

    // Without SMTO_BLOCK: while it waits, this thread still answers what is
    // sent to its own windows, so two peers sending to each other both get
    // through.
    DWORD_PTR answer = 0;
    SetLastError(ERROR_SUCCESS);
    const LRESULT sent = SendMessageTimeoutA(destination, WM_COPYDATA, reinterpret_cast<WPARAM>(toHwnd(send.wParam)),
                                             reinterpret_cast<LPARAM>(&copyData), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                                             static_cast<UINT>(timeout), &answer);
    if (sent != 0) return {DeliveryOutcome::answered, static_cast<LResult>(answer)};
    if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE) return {DeliveryOutcome::noSuchWindow, 0};
    return {DeliveryOutcome::timedOut, 0};
}

bool Win32Platform::hookWindow(Hwnd window, WindowHook& hook) {
    const HWND hwnd = toHwnd(window);
    // A window of another thread cannot be subclassed from here.
    if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return false;
    return SetWindowSubclass(hwnd, &subclassProc, subclassId(hook), reinterpret_cast<DWORD_PTR>(&hook)) != FALSE;
}

void Win32Platform::unhookWindow(Hwnd window, WindowHook& hook) {
    RemoveWindowSubclass(toHwnd(window), &subclassProc, subclassId(hook));
}

std::string Win32Platform::toAnsi(std::u16string_view text) {
    if (text.empty()) return {};
    // Left to itself Windows writes a look-alike for some characters the
    // page lacks ("O" for an omega); the core wants the page's "?" for all
    // of them. UTF-8 as the ANSI page lacks nothing and takes no such flag.
    const DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int length = lengthOf(text.size());
    const int size = WideCharToMultiByte(CP_ACP, flags, wide(text), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw lastError("WideCharToMultiByte");
    std::string ansi(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide(text), length, ansi.data(), size, nullptr, nullptr);
    return ansi;
}

std::u16string Win32Platform::fromAnsi(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int length = lengthOf(bytes.size());
    const int size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    if (size <= 0) throw lastError("MultiByteToWideChar");
    std::u16string text(static_cast<std::size_t>(size), u'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, reinterpret_cast<wchar_t*>(text.data()), size);
    return text;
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
