// Text between the demo host and whoever reads its output: UTF-8 on the
// pipes, UTF-16 in the control's calls, one flushed line per report.
#pragma once

#include <string>
#include <string_view>

#include "win32/windows_headers.h"

namespace kvos::demo {

std::u16string fromUtf8(std::string_view bytes);
std::string toUtf8(std::u16string_view text);

// A text as the output shows it: in double quotes, with " and \ escaped and
// control characters as \xHH, so that every report stays on one line.
std::string quoted(std::u16string_view text);

// Writes straight to the standard output handle: nothing is buffered, so a
// reader on a pipe sees each line as soon as it is written.
void writeLine(std::string_view line);

}  // namespace kvos::demo
