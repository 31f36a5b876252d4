/*
 * Keeps the DLL's handle and its lock count, and uses the handle to find the DLL's path. The
 * handle must be set before modulePath is called: with a null one Windows gives the path of the
 * executable.
 */
#include "component/module.h"

#include <atomic>

namespace kvos::com {

namespace {

HINSTANCE instance_ = nullptr;
std::atomic<long> locks_{0};

}  // namespace

HINSTANCE moduleInstance() noexcept { return instance_; }
void setModuleInstance(HINSTANCE instance) noexcept { instance_ = instance; }

std::wstring modulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(instance_, path.data(), static_cast<DWORD>(path.size()));
        THROW_LAST_ERROR_IF(length == 0);
        // A full buffer may mean a cut path.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        // The buffer grows from 260 to 520, then 1040 characters, until the path fits.
        path.resize(path.size() * 2);
    }
}

void pinModule() noexcept {
    // The static runs this once per process; a failed attempt is not repeated.
    static const bool pinned = [] {
        HMODULE module = nullptr;
        // With FROM_ADDRESS the name argument is any address inside the module.
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&pinModule), &module) != FALSE;
    }();
    (void)pinned;
}

void lockModule() noexcept { ++locks_; }
void unlockModule() noexcept { --locks_; }
long moduleLocks() noexcept { return locks_.load(); }

}  // namespace kvos::com
