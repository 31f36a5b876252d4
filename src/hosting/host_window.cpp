#include "hosting/host_window.h"

#include <utility>

namespace kvos::hosting {

namespace {

bool registerClass(const wchar_t* name, WNDPROC procedure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = name;
    // Every window of a class shares this procedure, so a second window of
    // the class finds it there already.
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::string windowFailureHint() {
    if (!underWine()) return {};
    return "; under Wine without a display, the prefix needs the null graphics driver: "
           "wine reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f, then wineserver -k";
}

HostWindow::~HostWindow() { destroy(); }

bool HostWindow::create(const wchar_t* windowClass, const std::wstring& title, Handler handler) {
    destroy();
    handler_ = std::move(handler);
    if (!registerClass(windowClass, &procedure)) return false;
    window_.reset(CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), this));
    return static_cast<bool>(window_);
}

void HostWindow::destroy() {
    if (!window_) return;
    // The owner may be half gone: what destroying sends is not its business.
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
    window_.reset();
}

LRESULT CALLBACK HostWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto* owner = reinterpret_cast<const HostWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    LRESULT result = 0;
    if (owner && owner->handler_ && owner->handler_(message, wParam, lParam, result)) return result;
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace kvos::hosting
