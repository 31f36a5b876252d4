// Window handles as the core carries them: 32 significant bits, sign-extended
// back to a pointer on 64-bit Windows.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "winutil/windows_headers.h"

namespace kvos::win32 {

inline Hwnd fromHwnd(HWND window) {
    return static_cast<Hwnd>(reinterpret_cast<std::intptr_t>(window));
}

inline HWND toHwnd(Hwnd window) {
    return reinterpret_cast<HWND>(static_cast<std::intptr_t>(window));
}

}  // namespace kvos::win32
