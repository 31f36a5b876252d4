#include "trace/trace.h"

#include <algorithm>

#include "message/clsMsg.h"
#include "trace/trace_lines.h"

namespace kvos {

namespace {

bool isBlank(char16_t c) { return c == u' '; }

// Characters a file name may not hold, or that would lead out of the current
// directory, become "_"; the trace lines keep the name as it is.
std::u16string fileNameSafe(std::u16string_view name) {
    std::u16string safe(name);
    std::replace_if(
        safe.begin(), safe.end(),
        [](char16_t c) { return c < 0x20 || c == 0x7F || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos; },
        u'_');
    return safe;
}

}  // namespace

std::u16string padLeft(std::u16string_view text, int width, std::u16string_view padChar) {
    if (padChar.empty()) padChar = u"0";
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    std::u16string result;
    for (int n = width - static_cast<int>(text.size()); n > 0; --n) result += padChar;
    if (first < last) result.append(first, last);
    return result;
}

std::u16string logFileNameFor(std::u16string_view localName, const LocalTime& time) {
    // The hour and minute on a 24-hour clock whatever the user's format: a
    // 12-hour format would give the morning and the afternoon one name.
    return u"Msg" + fileNameSafe(localName) + decimal(time.year) + padLeft(decimal(time.month), 2) +
           padLeft(decimal(time.day), 2) + u"_" + padLeft(decimal(time.hour), 2) + padLeft(decimal(time.minute), 2) +
           u".log";
}

void TraceLog::writeTrace(std::u16string_view text) {
    const LocalTime now = platform_.localTime();
    const std::u16string timeOfDay = platform_.formatTime(now);
    if (logFileName_.empty()) logFileName_ = logFileNameFor(localName_, now);
    const std::u16string line = timeOfDay + u" " + std::u16string(text) + u"\r\n";
    platform_.appendToFile(logFileName_, platform_.toAnsi(line));
}

void TraceLog::traceDropped(std::u16string_view what, std::u16string_view why) {
    if (on()) writeTrace(traceLine::dropped(localName_, what, why));
}

}  // namespace kvos
