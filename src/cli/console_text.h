// Text between a console program on the control and whoever reads its
// output: UTF-8 on the pipes, UTF-16 in the control's calls, one flushed
// line per report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/events.h"
#include "winutil/text.h"

namespace kvos::cli {

using winutil::fromUtf8;
using winutil::toUtf8;
using winutil::utf16;

// A text as the output shows it: in double quotes, with " and \ escaped and
// control characters as \xHH, so that every report stays on one line.
std::string quoted(std::u16string_view text);

// An event's arguments as the output shows them, in the order of the
// control's event table: numbers in decimal, the text quoted.
std::vector<std::string> eventArguments(const Event& event);
// The arguments joined by `separator`.
std::string joinedArguments(const Event& event, std::string_view separator);

// "error 0x800A0005".
std::string hresultText(HRESULT hr);

// Write straight to the standard output or error handle: nothing is
// buffered, so a reader on a pipe sees each line as soon as it is written.
void writeLine(std::string_view line);
void writeErrorLine(std::string_view line);

}  // namespace kvos::cli
