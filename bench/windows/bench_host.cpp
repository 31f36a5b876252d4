#include "bench_host.h"

#include "cli/event_sink.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

namespace kvos::bench {

// ---- time and output -------------------------------------------------------

double now() {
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
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void fail(const std::string& why) {
    emit("error " + why);
    ExitProcess(1);
}

std::wstring widen(std::string_view text) { return {text.begin(), text.end()}; }

std::string narrow(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text) bytes += c < 128 ? static_cast<char>(c) : '?';
    return bytes;
}

// ---- windows ----------------------------------------------------------------

namespace {

constexpr wchar_t windowClassName[] = L"KvosPeerBenchWindow";

void registerWindowClass(WNDPROC procedure) {
    static const bool registered = [procedure] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = windowClassName;
        return RegisterClassExW(&windowClass) != 0;
    }();
    if (!registered) fail("RegisterClassExW");
}

}  // namespace

TitledWindow::TitledWindow(const std::wstring& title, Handler handler) : handler_(std::move(handler)) {
    registerWindowClass(&procedure);
    hwnd_ = CreateWindowExW(0, windowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                            200, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd_) fail("CreateWindowExW " + narrow(title));
}

TitledWindow::~TitledWindow() {
    if (!hwnd_) return;
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
}

DWORD TitledWindow::lastWireBytes(ULONG_PTR type) const {
    const auto found = wireBytes_.find(type);
    return found == wireBytes_.end() ? 0 : found->second;
}

LRESULT CALLBACK TitledWindow::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<TitledWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        window->wireBytes_[data->dwData] = data->cbData;
    }
    LRESULT result = 0;
    if (window->handler_ && window->handler_(message, wParam, lParam, result)) return result;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::string_view copyDataText(LPARAM lParam) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!data->lpData || data->cbData == 0) return {};
    const std::string_view bytes(static_cast<const char*>(data->lpData), data->cbData);
    return bytes.substr(0, bytes.find('\0'));
}

LRESULT sendCopyData(HWND to, HWND from, ULONG_PTR type, std::string_view bytes) {
    std::string payload(bytes);
    payload += '\0';
    COPYDATASTRUCT data{type, static_cast<DWORD>(payload.size()), payload.data()};
    return SendMessageA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from), reinterpret_cast<LPARAM>(&data));
}

void startInputReader(HWND window) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::thread([input, window] {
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
                if (!PostMessageW(window, WM_BENCH_LINE, 0, reinterpret_cast<LPARAM>(line))) delete line;
            }
        }
        PostMessageW(window, WM_BENCH_INPUT_END, 0, 0);
    }).detach();
}

bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds, double pollSeconds) {
    const double deadline = now() + timeoutSeconds;
    // A thread timer wakes GetMessage so the deadline is seen on a quiet queue.
    const UINT_PTR wake = SetTimer(nullptr, 0, static_cast<UINT>(pollSeconds * 1000) + 1, nullptr);
    bool reached = done();
    MSG msg;
    while (!reached && now() < deadline) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            PostQuitMessage(0);
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        reached = done();
    }
    KillTimer(nullptr, wake);
    return reached;
}

void pumpFor(double seconds) {
    const double until = now() + seconds;
    pumpUntil([until] { return now() >= until; }, seconds + 1, std::min(1.0, seconds));
}

// ---- the control ------------------------------------------------------------

namespace {

void check(HRESULT hr, const char* step) {
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(hr));
        fail(std::string(step) + " failed: 0x" + code);
    }
}

}  // namespace

Apartment::Apartment() { check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx"); }

Control::Control(const TitledWindow& window, const std::wstring& title, Handler handler) {
    check(CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS, control_.put_void()),
          "CoCreateInstance(kvos.uctrlKVOS)");
    ComPtr<IConnectionPointContainer> container;
    check(control_->QueryInterface(IID_IConnectionPointContainer, container.put_void()), "IConnectionPointContainer");
    check(container->FindConnectionPoint(DIID___uctrlKVOS, point_.put()), "FindConnectionPoint");
    const auto sink = cli::EventSink::create(std::move(handler), [](const std::string& why) { fail(why); });
    check(point_->Advise(sink.get(), &cookie_), "Advise");
    auto name = bstr(title);
    LONG hwnd = window.number();
    check(control_->init(name.addressof(), &hwnd, nullptr), "init");
    LPOLESTR member = const_cast<LPOLESTR>(L"sendData");
    check(control_->GetIDsOfNames(IID_NULL, &member, 1, LOCALE_USER_DEFAULT, &sendDataId_), "GetIDsOfNames(sendData)");
}

Control::~Control() {
    if (point_ && cookie_) point_->Unadvise(cookie_);
    point_.reset();
    if (control_) control_->quit();
    control_.reset();
}

LONG Control::sendUnitData(std::wstring_view to, std::wstring_view text) {
    auto sendTo = bstr(to);
    auto data = bstr(text);
    LONG result = -1;
    check(control_->sendUnitData(sendTo.get(), data.addressof(), &result), "sendUnitData");
    return result;
}

LONG Control::sendData(LONG ConId, std::wstring_view text) {
    auto data = bstr(text);
    LONG result = -1;
    check(control_->sendData(&ConId, data.addressof(), &result), "sendData");
    return result;
}

LONG Control::sendDataLateBound(LONG ConId, std::wstring_view text) {
    auto data = bstr(text);
    VARIANTARG arguments[2];
    V_VT(&arguments[0]) = VT_BSTR | VT_BYREF;
    V_BSTRREF(&arguments[0]) = data.addressof();
    V_VT(&arguments[1]) = VT_I4 | VT_BYREF;
    V_I4REF(&arguments[1]) = &ConId;
    DISPPARAMS params{arguments, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    check(control_->Invoke(sendDataId_, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                           nullptr),
          "Invoke(sendData)");
    const LONG code = V_VT(&result) == VT_I4 ? V_I4(&result) : -1;
    VariantClear(&result);
    return code;
}

LONG Control::openConnection(LONG ConId, const std::wstring& to) {
    auto destination = bstr(to);
    LONG result = -1;
    check(control_->openConnection(ConId, destination.get(), nullptr, &result), "openConnection");
    return result;
}

LONG Control::accept(LONG ConId) {
    LONG result = -1;
    check(control_->Accept(&ConId, nullptr, &result), "Accept");
    return result;
}

LONG Control::closeConnection(LONG ConId) {
    LONG result = -1;
    check(control_->closeConnection(ConId, nullptr, &result), "closeConnection");
    return result;
}

}  // namespace kvos::bench
