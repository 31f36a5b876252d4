#include "cli/peer.h"

#include <memory>
#include <thread>
#include <utility>

#include "cli/console_text.h"
#include "component/unique_bstr.h"
#include "win32/unique_handle.h"

namespace kvos::cli {

namespace {

// Posted by the input reader: lParam is a std::string* with one line,
// which the window takes over.
constexpr UINT WM_INPUT_LINE = WM_APP + 1;
// Posted once the input has ended.
constexpr UINT WM_INPUT_END = WM_APP + 2;
// Posted by the console's control handler (Ctrl+C, Ctrl+Break, close).
constexpr UINT WM_INTERRUPT = WM_APP + 3;

HWND interruptWindow = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
    if (!interruptWindow) return FALSE;
    PostMessageW(interruptWindow, WM_INTERRUPT, 0, 0);
    return TRUE;
}

// An [in, out] text of a call, or one left out (a null argument). The
// callee may replace it; whatever it holds afterwards is freed here.
class InOutText {
public:
    explicit InOutText(const std::optional<std::u16string>& text)
        : present_(text.has_value()), text_(text ? com::allocBstr(*text) : nullptr) {}
    ~InOutText() { SysFreeString(text_); }
    InOutText(const InOutText&) = delete;
    InOutText& operator=(const InOutText&) = delete;
    BSTR* argument() { return present_ ? &text_ : nullptr; }
    std::u16string_view text() const { return com::textOf(text_); }

private:
    bool present_;
    BSTR text_;
};

// Cuts bytes into lines at "\n" and drops a "\r" before it.
class LineSplitter {
public:
    template <typename Emit>
    void feed(std::string_view bytes, Emit emit) {
        for (char c : bytes) {
            if (c != '\n') {
                partial_ += c;
                continue;
            }
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            emit(std::move(partial_));
            partial_.clear();
        }
    }
    template <typename Emit>
    void finish(Emit emit) {
        if (!partial_.empty()) feed("\n", emit);
    }

private:
    std::string partial_;
};

// Every line of `file` to `emit`, in order.
template <typename Emit>
void readLines(HANDLE file, Emit emit) {
    LineSplitter splitter;
    char buffer[4096];
    DWORD got = 0;
    while (file && file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        splitter.feed({buffer, got}, emit);
    splitter.finish(emit);
}

}  // namespace

Peer::~Peer() { shutDown(); }

std::optional<Peer::StartFailure> Peer::start(const std::wstring& title, EventSink::Handler onEvent,
                                              EventSink::ErrorHandler onEventError) {
    title_ = title;
    if (!createWindow()) return StartFailure{Step::window};
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return StartFailure{Step::com, hr};
    comInitialised_ = true;
    hr = CoCreateInstance(CLSID_uctrlKVOS, nullptr, CLSCTX_INPROC_SERVER, IID__uctrlKVOS, control_.put_void());
    if (FAILED(hr)) return StartFailure{Step::control, hr};
    if (hr = advise(std::move(onEvent), std::move(onEventError)); FAILED(hr)) return StartFailure{Step::sink, hr};
    InOutText name(u16(title));
    LONG hwnd = windowNumber();
    if (hr = control_->init(name.argument(), &hwnd, nullptr); FAILED(hr)) return StartFailure{Step::init, hr};
    return std::nullopt;
}

LONG Peer::windowNumber() const { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_.get())); }

// ---- the control's calls ---------------------------------------------------

Answer Peer::sendUnitData(const std::u16string& title, const std::u16string& text, std::u16string* textAfter) {
    com::unique_bstr sendTo(title);
    InOutText data(text);
    Answer answer;
    answer.hr = control_->sendUnitData(sendTo.get(), data.argument(), &answer.result);
    if (textAfter) *textAfter = data.text();
    return answer;
}

Answer Peer::openConnection(LONG ConId, const std::u16string& title, const std::optional<std::u16string>& text) {
    com::unique_bstr destination(title);
    InOutText data(text);
    Answer answer;
    answer.hr = control_->openConnection(ConId, destination.get(), data.argument(), &answer.result);
    return answer;
}

Answer Peer::accept(LONG ConId, const std::optional<std::u16string>& text) {
    InOutText data(text);
    Answer answer;
    answer.hr = control_->Accept(&ConId, data.argument(), &answer.result);
    return answer;
}

Answer Peer::sendData(LONG ConId, const std::u16string& text) {
    InOutText data(text);
    Answer answer;
    answer.hr = control_->sendData(&ConId, data.argument(), &answer.result);
    return answer;
}

Answer Peer::closeConnection(LONG ConId, const std::optional<std::u16string>& text) {
    InOutText data(text);
    Answer answer;
    answer.hr = control_->closeConnection(ConId, data.argument(), &answer.result);
    return answer;
}

HRESULT Peer::trace(bool on) {
    VARIANT_BOOL traceOn = on ? VARIANT_TRUE : VARIANT_FALSE;
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = control_->Trace(&traceOn, &result);
    VariantClear(&result);
    return hr;
}

HRESULT Peer::quit() { return control_ ? control_->quit() : E_UNEXPECTED; }

// ---- input -----------------------------------------------------------------

void Peer::startInput() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HWND window = window_.get();
    // A thread of its own: a pipe cannot be waited on, and reading must not
    // stop the window's messages.
    std::thread([input, window] {
        readLines(input, [window](std::string line) {
            auto* owned = new std::string(std::move(line));
            if (!PostMessageW(window, WM_INPUT_LINE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
        });
        PostMessageW(window, WM_INPUT_END, 0, 0);
    }).detach();
}

bool Peer::readInputFile(const std::wstring& path) {
    const win32::unique_handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    readLines(file.get(), [this](std::string line) { lines_.push_back(std::move(line)); });
    inputEnded_ = true;
    return true;
}

std::optional<std::string> Peer::takeLine() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void Peer::catchInterrupts() {
    interruptWindow = window_.get();
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

// ---- the loop --------------------------------------------------------------

void Peer::pump(std::optional<Clock::time_point> deadline) {
    if (lines_.empty()) waitForMessages(deadline);
    dispatchMessages();
}

void Peer::pumpUntil(Clock::time_point deadline) {
    while (!stopped_ && Clock::now() < deadline) {
        waitForMessages(deadline);
        dispatchMessages();
    }
}

void Peer::waitForMessages(std::optional<Clock::time_point> deadline) {
    DWORD wait = INFINITE;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void Peer::dispatchMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            stopped_ = true;
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// ---- the window and the end ------------------------------------------------

LRESULT CALLBACK Peer::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* peer = reinterpret_cast<Peer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_INPUT_LINE: {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
            if (peer) peer->lines_.push_back(std::move(*line));
            return 0;
        }
        case WM_INPUT_END:
            if (peer) peer->inputEnded_ = true;
            return 0;
        case WM_INTERRUPT:
        case WM_DESTROY:
            // Whoever closed the window ended the program.
            if (peer) peer->stopped_ = true;
            return 0;
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool Peer::createWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = windowClass_;
    if (!RegisterClassExW(&windowClass)) return false;
    window_.reset(CreateWindowExW(0, windowClass_, title_.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), this));
    return static_cast<bool>(window_);
}

HRESULT Peer::advise(EventSink::Handler onEvent, EventSink::ErrorHandler onEventError) {
    const auto container = control_.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (!container) return E_NOINTERFACE;
    HRESULT hr = container->FindConnectionPoint(DIID___uctrlKVOS, point_.put());
    if (FAILED(hr)) return hr;
    const auto sink = com::com_ptr<EventSink>::adopt(new EventSink(std::move(onEvent), std::move(onEventError)));
    hr = point_->Advise(sink.get(), &cookie_);
    if (FAILED(hr)) point_.reset();
    return hr;
}

void Peer::shutDown() {
    if (interruptWindow && interruptWindow == window_.get()) {
        SetConsoleCtrlHandler(&onConsoleControl, FALSE);
        interruptWindow = nullptr;
    }
    if (point_ && cookie_) point_->Unadvise(cookie_);
    point_.reset();
    control_.reset();
    window_.reset();
    if (comInitialised_) CoUninitialize();
    comInitialised_ = false;
}

}  // namespace kvos::cli
