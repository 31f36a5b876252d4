#include "bridge/lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kvos::bridge {

std::string isoTimestamp(const LocalTime& time) {
    const int offset = std::abs(time.offsetMinutes);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second, time.millisecond, time.offsetMinutes < 0 ? '-' : '+',
                  offset / 60, offset % 60);
    return text;
}

BridgeLines::BridgeLines(Console console, LocalClock clock) : console_(std::move(console)), clock_(std::move(clock)) {}

void BridgeLines::logTo(const std::filesystem::path& file, std::uint64_t rotateAt) {
    file_ = file;
    rotateAt_ = rotateAt;
    if (openFile()) return;
    file_.clear();
    throw std::runtime_error("cannot open the log file " + file.string());
}

bool BridgeLines::openFile() {
    out_.close();
    out_.clear();
    out_.open(file_, std::ios::binary | std::ios::app);
    std::error_code unknown;
    const auto size = std::filesystem::file_size(file_, unknown);
    fileSize_ = unknown ? 0 : size;
    return out_.is_open();
}

// The file first: a line seen on the console is in the file already, even
// when the bridge is killed the moment after.
void BridgeLines::say(std::string_view text) {
    const std::string line = isoTimestamp(clock_()) + " " + std::string(text);
    const bool writtenAgain = !file_.empty() && writeToFile(line);
    console_(line);
    if (writtenAgain) say("the log file " + file_.string() + " is written again");
}

// A disk that refuses the file costs its lines, not the bridge: the
// console is told once, and the file is tried again with every line.
// Whether the line is the first written after such a failure.
bool BridgeLines::writeToFile(const std::string& line) {
    if (fileSize_ > 0 && fileSize_ + line.size() + 2 > rotateAt_) rotate();
    if (!out_.is_open() || !out_) openFile();
    out_ << line << "\r\n";
    out_.flush();
    if (out_) {
        fileSize_ += line.size() + 2;
        return std::exchange(failing_, false);
    }
    if (!std::exchange(failing_, true))
        console_(isoTimestamp(clock_()) + " cannot write the log file " + file_.string() +
                 ": its lines go to the console only until it can be written again");
    return false;
}

void BridgeLines::rotate() {
    out_.close();
    std::filesystem::path older = file_;
    older += ".1";
    std::error_code ignored;
    std::filesystem::remove(older, ignored);
    std::filesystem::rename(file_, older, ignored);
    openFile();
}

bool ReachFailures::due(std::size_t endpoint, std::string_view reason, std::chrono::steady_clock::time_point now) {
    const auto found = said_.find(endpoint);
    if (found != said_.end() && found->second.reason == reason && now - found->second.at < apart_) return false;
    said_[endpoint] = {std::string(reason), now};
    return true;
}

std::string unreachableLine(std::string_view url, std::string_view why, std::chrono::milliseconds retryIn) {
    const auto seconds = std::max<long long>(1, (retryIn.count() + 999) / 1000);
    return "cannot reach the broker " + std::string(url) + ": " + std::string(why) + "; trying again in " +
           std::to_string(seconds) + " s";
}

}  // namespace kvos::bridge
