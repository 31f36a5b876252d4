// The trace log: one dated text file per thread, one line per event, each
// line appended by opening, writing and closing the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvos {

class ModWM;

// Appends one line, naming the file on the first. A line that cannot be
// written is dropped.
void writeTrace(ModWM& state, std::u16string_view text);

// With tracing on, one line naming what was given up on and why.
void traceDropped(ModWM& state, std::u16string_view what, std::u16string_view why);

// `text` trimmed of blanks, after (width - length of `text` as given) copies
// of `padChar`; an empty `padChar` pads with "0".
std::u16string padLeft(std::u16string_view text, int width, std::u16string_view padChar = u"0");

// The log file name for a local name at a date and a formatted time of day.
std::u16string logFileNameFor(std::u16string_view localName, int year, int month, int day,
                              std::u16string_view formattedTime);

}  // namespace kvos
