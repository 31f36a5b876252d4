/*
 * Keeps the desktop's settable clock, its time format and its in-memory files. The thread's
 * platform calls forward to the desktop that owns it, so threads of one desktop read the same time
 * and append to the same files.
 */
#include "sim/sim_desktop.h"

#include <algorithm>
#include <cstdio>

#include "sim/case_folding.h"

namespace kvos::sim {

namespace {

std::u16string widenAscii(const char* text, int length) {
    // snprintf returns a negative length on failure, which becomes an empty string here.
    return std::u16string(text, text + std::max(length, 0));
}

}  // namespace

void SimDesktop::setClock(const LocalTime& time) { clock_ = time; }
LocalTime SimDesktop::clock() const { return clock_; }
void SimDesktop::setTimeFormat(TimeFormat format) { timeFormat_ = format; }

std::u16string SimDesktop::formatTime(const LocalTime& t) const {
    char text[32];
    int length = 0;
    if (timeFormat_ == TimeFormat::h24) {
        length = std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    } else {
        // Hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
        int hour = t.hour % 12 == 0 ? 12 : t.hour % 12;
        length = std::snprintf(text, sizeof text, "%d:%02d:%02d %s", hour, t.minute, t.second,
                               t.hour < 12 ? "AM" : "PM");
    }
    return widenAscii(text, length);
}

const std::map<std::u16string, std::string>& SimDesktop::files() const { return files_; }
void SimDesktop::setFilesWritable(bool writable) { filesWritable_ = writable; }

bool SimDesktop::appendToFile(std::u16string_view fileName, std::string_view bytes) {
    if (!filesWritable_) return false;
    // The map orders names by exact spelling, so a lookup ignoring case has to scan. Once
    // "Log.txt" exists, an append to "LOG.TXT" lands in it and the key stays "Log.txt".
    auto existing = std::find_if(files_.begin(), files_.end(),
                                 [&](const auto& file) { return caseFolder_->equal(file.first, fileName); });
    if (existing == files_.end()) existing = files_.emplace(std::u16string(fileName), std::string()).first;
    existing->second.append(bytes);
    return true;
}

LocalTime SimThread::localTime() { return desktop_.clock(); }
std::u16string SimThread::formatTime(const LocalTime& time) { return desktop_.formatTime(time); }

bool SimThread::appendToFile(std::u16string_view fileName, std::string_view bytes) {
    return desktop_.appendToFile(fileName, bytes);
}

}  // namespace kvos::sim
