// The messages the peer posts to its own window, from other threads: its
// input reader and the console's control handler.
#pragma once

#include "winutil/windows_headers.h"

namespace kvos::cli {

// Posted by the input reader: lParam is a std::string* with one line,
// which the window takes over.
constexpr UINT WM_INPUT_LINE = WM_APP + 1;
// Posted once the input has ended.
constexpr UINT WM_INPUT_END = WM_APP + 2;
// Posted by the console's control handler (Ctrl+C, Ctrl+Break, close).
constexpr UINT WM_INTERRUPT = WM_APP + 3;

}  // namespace kvos::cli
