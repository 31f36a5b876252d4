#include "win32/win32_platform.h"

#include "winutil/windows_headers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>
#include <system_error>

#include "win32/hwnd_value.h"
#include "win32/timer_window.h"
#include "winutil/resource.h"
#include "winutil/window_search.h"

namespace kvos::win32 {

// What a WM_COPYDATA's lParam points to, and the bytes it points to in turn.
struct OutgoingCopyData {
    COPYDATASTRUCT envelope{};
    std::string payload;
};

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

// Sends that gave up waiting on a window of this process. Windows copies a
// WM_COPYDATA only into another process; a receiver of ours that had taken
// the message may still be reading the sender's envelope and bytes after the
// send returned, so they are kept for it. Kept payloads are given back when
// the receiving thread ends, when our procedure on the receiving window
// returns from the message, or, when our procedure had not taken it, once
// that window's thread takes its messages again: the window system had
// withdrawn the message.
struct KeptSend {
    std::unique_ptr<OutgoingCopyData> outgoing;
    HWND receiver;
    DWORD receivingThread;
    winutil::unique_handle threadHandle;

    LPARAM envelope() const { return reinterpret_cast<LPARAM>(&outgoing->envelope); }
    bool threadEnded() const { return threadHandle && WaitForSingleObject(threadHandle.get(), 0) == WAIT_OBJECT_0; }
};

std::mutex keptGuard;
std::vector<KeptSend> kept;
// Read without the lock, so that receptions pay nothing while none is kept.
std::atomic<std::size_t> keptCount{0};

template <typename Predicate>
void giveBackKept(Predicate&& giveBack) {
    if (keptCount.load(std::memory_order_acquire) == 0) return;
    std::vector<KeptSend> goneOut;  // freed outside the lock
    {
        const std::lock_guard lock(keptGuard);
        const auto first = std::stable_partition(kept.begin(), kept.end(),
                                                 [&](const KeptSend& send) { return !giveBack(send); });
        std::move(first, kept.end(), std::back_inserter(goneOut));
        kept.erase(first, kept.end());
        keptCount.store(kept.size(), std::memory_order_release);
    }
}

void keepForTheReceiver(std::unique_ptr<OutgoingCopyData> outgoing, HWND receiver, DWORD receivingThread) {
    giveBackKept([](const KeptSend& send) { return send.threadEnded(); });
    KeptSend send{std::move(outgoing), receiver, receivingThread,
                  winutil::unique_handle(OpenThread(SYNCHRONIZE, FALSE, receivingThread))};
    const std::lock_guard lock(keptGuard);
    kept.push_back(std::move(send));
    keptCount.store(kept.size(), std::memory_order_release);
}

// Messages of our procedure's own, which no other procedure answers.
UINT registeredMessage(const wchar_t* name) {
    const UINT message = RegisterWindowMessageW(name);
    // Never a message anyone sends, should registration fail.
    return message != 0 ? message : UINT_MAX;
}
// Answered by our procedure wherever it is in a window's chain.
UINT chainProbeMessage() {
    static const UINT message = registeredMessage(L"kvos.TakeOverChainProbe");
    return message;
}
constexpr LRESULT chainProbeAnswer = 0x6B766F73;
// Posted to a window of ours after a send to it gave up: taken when the
// window's thread takes its messages again.
UINT keptSendMessage() {
    static const UINT message = registeredMessage(L"kvos.KeptSend");
    return message;
}

// Procedures of ours left in a chain after their record went with the
// thread's platform: what each passes on to.
struct Unrecorded {
    HWND hwnd;
    WNDPROC below;
    bool unicode;
};
std::mutex unrecordedGuard;
std::vector<Unrecorded> unrecorded;

void rememberUnrecorded(const Unrecorded& chained) {
    const std::lock_guard lock(unrecordedGuard);
    std::erase_if(unrecorded, [&](const Unrecorded& entry) { return entry.hwnd == chained.hwnd || !IsWindow(entry.hwnd); });
    unrecorded.push_back(chained);
}

LRESULT passOnUnrecorded(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::optional<Unrecorded> found;
    {
        const std::lock_guard lock(unrecordedGuard);
        const auto entry = std::find_if(unrecorded.begin(), unrecorded.end(),
                                        [hwnd](const Unrecorded& chained) { return chained.hwnd == hwnd; });
        if (entry != unrecorded.end()) {
            found = *entry;
            if (message == WM_NCDESTROY) unrecorded.erase(entry);
        }
    }
    // No procedure of ours was ever recorded for this window: there is
    // nothing below to pass on to.
    if (!found) return DefWindowProcW(hwnd, message, wParam, lParam);
    return found->unicode ? CallWindowProcW(found->below, hwnd, message, wParam, lParam)
                          : CallWindowProcA(found->below, hwnd, message, wParam, lParam);
}

// Platforms whose thread has ended while a thread state that a control still
// holds refers to them; each goes once that state has gone.
struct Retired {
    std::unique_ptr<Win32Platform> platform;
    std::weak_ptr<ModWM> state;
};
std::mutex retiredGuard;
std::vector<Retired> retired;

void retire(Win32Platform* platform, std::weak_ptr<ModWM> state) {
    std::vector<Retired> gone;
    const std::lock_guard lock(retiredGuard);
    const auto first = std::partition(retired.begin(), retired.end(),
                                      [](const Retired& entry) { return !entry.state.expired(); });
    std::move(first, retired.end(), std::back_inserter(gone));
    retired.erase(first, retired.end());
    if (platform) retired.push_back({std::unique_ptr<Win32Platform>(platform), std::move(state)});
}

DWORD threadOf(HWND window, DWORD& process) {
    process = 0;
    return GetWindowThreadProcessId(window, &process);
}

// A procedure of ours left in a window's chain runs for as long as the window
// lives: the code must stay loaded as long, whatever the module's users do.
void pinThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinThisModule), &module);
}

}  // namespace

// The thread's platform sits in a thread-local slot of the system's, the same
// on every fiber of the thread, and goes as the thread ends through a TLS
// callback, which the loader calls for the program and every DLL alike.
// Not thread_local: mingw's thread_local destructors and its emulated TLS run
// in either order at thread exit. The callback runs after the runtime's
// thread_local destructors and before its emulated TLS is freed.

namespace {
std::atomic<DWORD> platformSlot{TLS_OUT_OF_INDEXES};

DWORD allocatedPlatformSlot() {
    static const DWORD slot = [] {
        const DWORD allocated = TlsAlloc();
        platformSlot.store(allocated, std::memory_order_release);
        return allocated;
    }();
    return slot;
}
}  // namespace

__attribute__((section(".CRT$XLE"), used)) PIMAGE_TLS_CALLBACK Win32Platform::threadCallback =
    &Win32Platform::atThreadEvent;

Win32Platform* Win32Platform::ofCurrentThread() {
    const DWORD slot = platformSlot.load(std::memory_order_acquire);
    return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<Win32Platform*>(TlsGetValue(slot));
}

Win32Platform& Win32Platform::forCurrentThread() {
    if (Win32Platform* platform = ofCurrentThread()) return *platform;
    const DWORD slot = allocatedPlatformSlot();
    if (slot == TLS_OUT_OF_INDEXES) throw lastError("TlsAlloc");
    std::unique_ptr<Win32Platform> platform(new Win32Platform());
    if (!TlsSetValue(slot, platform.get())) throw lastError("TlsSetValue");
    return *platform.release();
}

void NTAPI Win32Platform::atThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) return;
    Win32Platform* platform = ofCurrentThread();
    if (!platform) return;
    TlsSetValue(platformSlot.load(std::memory_order_acquire), nullptr);
    platform->threadEnded();
}

void Win32Platform::threadEnded() {
    giveBackAtThreadEnd();
    const DWORD thread = GetCurrentThreadId();
    giveBackKept([thread](const KeptSend& send) { return send.receivingThread == thread; });
    const std::weak_ptr<ModWM> state = state_;
    state_.reset();
    timers_.reset();
    if (state.expired()) {
        retire(nullptr, {});
        delete this;
        return;
    }
    // A control that the host never released holds the thread state, which
    // refers to this object: it stays, empty, for as long as that state.
    retire(this, state);
}

void Win32Platform::giveBackAtThreadEnd() {
    // Windows that outlive the thread's platform get their procedures back
    // where that is still possible; under another procedure ours passes
    // messages on from the record it leaves.
    for (const TakeOver& held : takeOvers_) {
        if (!IsWindow(held.hwnd)) continue;
        if (procedureOf(held.hwnd, held.unicode) == &Win32Platform::takenOverProcedure)
            replaceProcedure(held.hwnd, held.unicode, held.below);
        else
            rememberUnrecorded({held.hwnd, held.below, held.unicode});
    }
    takeOvers_.clear();
}

// Only retired platforms are destroyed this way, on any thread: the thread's
// own has nothing left in it by then.
Win32Platform::~Win32Platform() = default;

std::shared_ptr<ModWM>& Win32Platform::threadStateSlot() { return state_; }

Hwnd Win32Platform::findWindow(std::u16string_view title) {
    return fromHwnd(winutil::findTopLevelWindow(toAnsi(title)));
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

std::u16string Win32Platform::windowTitle(Hwnd window) {
    // As in hasTitle, no message; the buffer grows until the text fits.
    std::u16string text(256, u'\0');
    for (;;) {
        const int length = InternalGetWindowText(toHwnd(window), reinterpret_cast<wchar_t*>(text.data()),
                                                 lengthOf(text.size()));
        if (length <= 0) return {};
        if (static_cast<std::size_t>(length) + 1 < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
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
    const auto start = std::chrono::steady_clock::now();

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
    if (sent == 0 && error != ERROR_INVALID_WINDOW_HANDLE)
        keepIfStillReadable(std::move(outgoing), destination, std::chrono::steady_clock::now() - start,
                            std::chrono::milliseconds(timeout));
    else
        returnOutgoing(std::move(outgoing));
    if (sent != 0) return {DeliveryOutcome::answered, static_cast<LResult>(answer)};
    if (error == ERROR_INVALID_WINDOW_HANDLE) return {DeliveryOutcome::noSuchWindow, 0};
    return {DeliveryOutcome::timedOut, 0};
}

void Win32Platform::keepIfStillReadable(std::unique_ptr<OutgoingCopyData> outgoing, HWND destination,
                                        std::chrono::steady_clock::duration waited,
                                        std::chrono::milliseconds timeout) {
    // Given up long before the wait was out: the window system refused the
    // message (a hung receiver under SMTO_ABORTIFHUNG), which never reached
    // the receiver. Waits of a few clock ticks cannot be told from that.
    constexpr std::chrono::milliseconds shortestToTellApart{50};
    const bool refused = timeout >= shortestToTellApart && waited * 2 < timeout;
    DWORD process = 0;
    const DWORD thread = threadOf(destination, process);
    if (refused || thread == 0 || process != GetCurrentProcessId()) {
        returnOutgoing(std::move(outgoing));
        return;
    }
    keepForTheReceiver(std::move(outgoing), destination, thread);
    // Our procedure on top of the window learns of it when the window's
    // thread takes its messages again, and gives back what it is not inside.
    if (procedureOf(destination, IsWindowUnicode(destination) != FALSE) == &Win32Platform::takenOverProcedure)
        PostMessageW(destination, keptSendMessage(), 0, 0);
}

Win32Platform::KeptPayloads Win32Platform::keptPayloads() {
    const std::lock_guard lock(keptGuard);
    KeptPayloads figures;
    for (const KeptSend& send : kept) {
        ++figures.sends;
        figures.bytes += sizeof(OutgoingCopyData) + send.outgoing->payload.capacity();
    }
    return figures;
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
        if (held->hook) return held->hook == &hook;
        // Given back under another procedure: in use again if ours is still
        // in the chain; a host that restored an older procedure cut it out.
        if (stillInTheChain(*held)) {
            held->hook = &hook;
            return true;
        }
        forgetTakeOver(hwnd);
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

bool Win32Platform::stillInTheChain(const TakeOver& held) {
    if (procedureOf(held.hwnd, held.unicode) == &Win32Platform::takenOverProcedure) return true;
    return SendMessageW(held.hwnd, chainProbeMessage(), 0, 0) == chainProbeAnswer;
}

LRESULT CALLBACK Win32Platform::takenOverProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Never a platform made here: the thread's may be gone as it ends.
    Win32Platform* platform = ofCurrentThread();
    if (const TakeOver* held = platform ? platform->takeOverOf(hwnd) : nullptr)
        return platform->takenOver(*held, message, wParam, lParam);
    return passOnUnrecorded(hwnd, message, wParam, lParam);
}

LRESULT Win32Platform::takenOver(const TakeOver& held, UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND hwnd = held.hwnd;
    if (message == chainProbeMessage()) return chainProbeAnswer;
    if (message == keptSendMessage()) {
        // The thread takes its messages: a send that gave up on this window
        // and that our procedure is not inside was withdrawn or is done with.
        // Not when another procedure is on top, which may hold one still.
        if (procedureOf(hwnd, held.unicode) == &Win32Platform::takenOverProcedure) {
            const std::vector<LPARAM>& inside = copyDataInside_;
            const DWORD thread = GetCurrentThreadId();
            giveBackKept([&](const KeptSend& send) {
                return send.receiver == hwnd && send.receivingThread == thread &&
                       std::find(inside.begin(), inside.end(), send.envelope()) == inside.end();
            });
        }
        return 0;
    }
    // Copied out: the hook may take over or give back windows meanwhile.
    Received received{hwnd, message, wParam, lParam, held.below, held.unicode};
    WindowHook* const hook = held.hook;
    // The window is going: its procedure goes with it, nothing to give back.
    if (message == WM_NCDESTROY) forgetTakeOver(hwnd);
    if (message != WM_COPYDATA) return dispatch(received, hook);

    // A sender of this process that gave up waiting keeps its envelope until
    // the message is no longer inside our procedure.
    copyDataInside_.push_back(lParam);
    struct Leaving {
        std::vector<LPARAM>& inside;
        ~Leaving() {
            const LPARAM envelope = inside.back();
            inside.pop_back();
            giveBackKept([envelope](const KeptSend& send) { return send.envelope() == envelope; });
        }
    } leaving{copyDataInside_};
    return dispatch(received, hook);
}

LRESULT Win32Platform::dispatch(Received& received, WindowHook* hook) {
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
