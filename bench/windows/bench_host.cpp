/*
 * Gives the benchmark processes their clock, line-based input and output, raw WM_COPYDATA traffic
 * and a hosted control. Input is read on a separate thread and reaches the window as posted
 * messages, so lines are handled on the thread that pumps the shared message loop. Control starts
 * its host, records the size of copy-data messages passing its window, and wraps the COM calls. A
 * failed COM call ends the process through fail, while the control's own result codes go back to
 * the caller.
 */
#include "bench_host.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

namespace kvos::bench {

// ---- time and output -------------------------------------------------------

double now() {
    // Read once, on the first call; Windows keeps the frequency fixed while the system runs.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / frequency;
}

double cpuSeconds() {
    FILETIME created, exited, kernel, user;
    // A negative time marks failure, since real times start at 0.
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    // FILETIME holds a count of 100 ns units in two 32-bit halves. With the high half 0 and the
    // low half 15,000,000, the result is 1.5 seconds.
    auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered, so without the flush a reader could wait for a line that has
    // already been written.
    std::fflush(stdout);
}

void fail(const std::string& why) {
    emit("error " + why);
    // Ends the process without unwinding the stack, so destructors of live objects, such as
    // Control's, do not run.
    ExitProcess(1);
}

std::wstring widen(std::string_view text) { return {text.begin(), text.end()}; }

std::string narrow(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // Anything outside ASCII becomes a question mark, one for each UTF-16 unit, so a surrogate
    // pair gives two.
    for (wchar_t c : text) bytes += c < 128 ? static_cast<char>(c) : '?';
    return bytes;
}

// ---- windows ----------------------------------------------------------------

namespace {

constexpr wchar_t windowClassName[] = L"KvosPeerBenchWindow";

}  // namespace

TitledWindow::TitledWindow(const std::wstring& title, Handler handler) {
    if (!create(windowClassName, title, std::move(handler))) fail("CreateWindowExW " + narrow(title));
}

std::string_view copyDataText(LPARAM lParam) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!data->lpData || data->cbData == 0) return {};
    const std::string_view bytes(static_cast<const char*>(data->lpData), data->cbData);
    // With no zero byte, find returns npos and substr keeps everything. The view points into the
    // message's own data, so copy it before the handler returns if it is needed later.
    return bytes.substr(0, bytes.find('\0'));
}

LRESULT sendCopyData(HWND to, HWND from, ULONG_PTR type, std::string_view bytes) {
    // Copied because a string_view need not end in zero and lpData is not const. The added zero
    // counts in cbData: hello goes out as 6 bytes.
    std::string payload(bytes);
    payload += '\0';
    COPYDATASTRUCT data{type, static_cast<DWORD>(payload.size()), payload.data()};
    // SendMessageA returns only after the receiver has handled the message, so the local payload
    // lives long enough.
    return SendMessageA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from), reinterpret_cast<LPARAM>(&data));
}

void startInputReader(HWND window) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // Detached because the thread can sit blocked in ReadFile indefinitely, and joining it would
    // hang the exit.
    std::thread([input, window] {
        // Lives across reads, so a line split between two buffers is put together again.
        std::string partial;
        char buffer[4096];
        DWORD got = 0;
        while (input && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &got, nullptr) &&
               got > 0) {
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] == '\r') continue;
                if (buffer[i] != '\n') {
                    partial += buffer[i];
                    continue;
                }
                auto* line = new std::string(std::move(partial));
                partial.clear();
                // The receiver of the message owns the string; if posting fails nobody will take
                // it, so it is deleted here.
                if (!PostMessageW(window, WM_BENCH_LINE, 0, reinterpret_cast<LPARAM>(line))) delete line;
            }
        }
        // Posted from the same thread after the lines, so it queues behind them. A read error, a
        // zero-byte read and an unusable handle all lead here too.
        PostMessageW(window, WM_BENCH_INPUT_END, 0, 0);
    }).detach();
}

hosting::MessageLoop& messageLoop() {
    static hosting::MessageLoop loop;
    return loop;
}

namespace {

hosting::Clock::duration span(double seconds) {
    return std::chrono::duration_cast<hosting::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds, double pollSeconds) {
    // The timeout becomes a fixed deadline once, here, so handling messages does not extend it.
    return messageLoop().pumpUntil(done, hosting::Clock::now() + span(timeoutSeconds), span(pollSeconds));
}

void pumpFor(double seconds) { messageLoop().pumpFor(span(seconds)); }

// ---- the control ------------------------------------------------------------

namespace {

void check(HRESULT hr, const char* step) {
    // Success codes other than S_OK, such as S_FALSE, pass.
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(hr));
        fail(std::string(step) + " failed: 0x" + code);
    }
}

// What each step of starting the control is called when it fails.
constexpr struct {
    hosting::ControlHost::Step step;
    const char* what;
} startSteps[] = {
    {hosting::ControlHost::Step::com, "CoInitializeEx"},
    {hosting::ControlHost::Step::control, "CoCreateInstance(kvos.uctrlKVOS)"},
    {hosting::ControlHost::Step::sink, "Advise"},
    {hosting::ControlHost::Step::init, "init"},
};

}  // namespace

// The host gets a wrapper around onMessage, so sizes are recorded whether or not the caller
// supplied a handler.
Control::Control(const std::wstring& title, Handler handler, hosting::HostWindow::Handler onMessage)
    : host_(windowClassName) {
    auto countingWire = [this, onMessage = std::move(onMessage)](UINT message, WPARAM wParam, LPARAM lParam,
                                                                  LRESULT& result) {
        if (message == WM_COPYDATA) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            // Overwrites the earlier size for this dwData, so only the latest is kept. The message
            // still goes on to onMessage.
            wireBytes_[data->dwData] = data->cbData;
        }
        return onMessage && onMessage(message, wParam, lParam, result);
    };
    const auto failure =
        host_.start(title, std::move(handler), [](const std::string& why) { fail(why); }, std::move(countingWire));
    // The window step has no entry in startSteps, so it is reported here, with the title.
    if (failure && failure->step == hosting::ControlHost::Step::window) fail("CreateWindowExW " + narrow(title));
    if (failure)
        for (const auto& entry : startSteps)
            if (entry.step == failure->step) check(failure->hr, entry.what);
    LPOLESTR member = const_cast<LPOLESTR>(L"sendData");
    // Looked up once, so sendDataLateBound pays for Invoke but not for the name lookup.
    check(control()->GetIDsOfNames(IID_NULL, &member, 1, LOCALE_USER_DEFAULT, &sendDataId_), "GetIDsOfNames(sendData)");
}

Control::~Control() {
    // Nothing that arrives while quit sends reaches a program being taken apart.
    host_.unadvise();
    if (control()) control()->quit();
}

DWORD Control::lastWireBytes(ULONG_PTR type) const {
    const auto found = wireBytes_.find(type);
    return found == wireBytes_.end() ? 0 : found->second;
}

LONG Control::sendUnitData(std::wstring_view to, std::wstring_view text) {
    auto sendTo = bstr(to);
    auto data = bstr(text);
    // Stays -1 if the call succeeds without writing a result, so that cannot pass for 0.
    LONG result = -1;
    check(control()->sendUnitData(sendTo.get(), data.addressof(), &result), "sendUnitData");
    return result;
}

LONG Control::sendData(LONG ConId, std::wstring_view text) {
    auto data = bstr(text);
    LONG result = -1;
    check(control()->sendData(&ConId, data.addressof(), &result), "sendData");
    return result;
}

LONG Control::sendDataLateBound(LONG ConId, std::wstring_view text) {
    auto data = bstr(text);
    // IDispatch takes arguments in reverse order: the text, the last parameter, is at index 0 and
    // ConId at index 1. Both go by reference, so they must outlive the call.
    VARIANTARG arguments[2];
    V_VT(&arguments[0]) = VT_BSTR | VT_BYREF;
    V_BSTRREF(&arguments[0]) = data.addressof();
    V_VT(&arguments[1]) = VT_I4 | VT_BYREF;
    V_I4REF(&arguments[1]) = &ConId;
    DISPPARAMS params{arguments, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    check(control()->Invoke(sendDataId_, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                           nullptr),
          "Invoke(sendData)");
    // A result that is not a VT_I4 becomes -1. The code is read before VariantClear empties the
    // variant.
    const LONG code = V_VT(&result) == VT_I4 ? V_I4(&result) : -1;
    VariantClear(&result);
    return code;
}

LONG Control::openConnection(LONG ConId, const std::wstring& to) {
    auto destination = bstr(to);
    LONG result = -1;
    // Only a failed HRESULT ends the process; a refusal given in result is left for the caller to
    // check.
    check(control()->openConnection(ConId, destination.get(), nullptr, &result), "openConnection");
    return result;
}

LONG Control::accept(LONG ConId) {
    LONG result = -1;
    check(control()->Accept(&ConId, nullptr, &result), "Accept");
    return result;
}

LONG Control::closeConnection(LONG ConId) {
    LONG result = -1;
    check(control()->closeConnection(ConId, nullptr, &result), "closeConnection");
    return result;
}

}  // namespace kvos::bench
