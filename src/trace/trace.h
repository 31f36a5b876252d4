// The trace log: one dated text file per thread, one line per event, each
// line appended by opening, writing and closing the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kvos {

class TraceLog {
public:
    // `localName` is the thread's local name as init sets it, read when the
    // first line names the file.
    TraceLog(Platform& platform, const std::u16string& localName) : platform_(platform), localName_(localName) {}
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // The switch that Trace sets; any value but 0 is on.
    std::int16_t traceOn = 0;
    bool on() const { return traceOn != 0; }

    // Appends one line, naming the file on the first. A line that cannot be
    // written is dropped.
    void writeTrace(std::u16string_view text);
    // With tracing on, one line naming what was given up on and why.
    void traceDropped(std::u16string_view what, std::u16string_view why);

    // Empty until the first line is written.
    const std::u16string& logFileName() const { return logFileName_; }

private:
    Platform& platform_;
    const std::u16string& localName_;
    std::u16string logFileName_;
};

// `text` trimmed of blanks, after (width - length of `text` as given) copies
// of `padChar`; an empty `padChar` pads with "0".
std::u16string padLeft(std::u16string_view text, int width, std::u16string_view padChar = u"0");

// The log file name for a local name at a local time: the date and HHMM.
std::u16string logFileNameFor(std::u16string_view localName, const LocalTime& time);

}  // namespace kvos
