// What the bridge prints: one line each, a local timestamp first, to the
// console and, with `log`, to a file as well, since a bridge started at
// logon has no console. And which failures to reach the broker it says, so
// that a broker out of reach for a day is a line a minute, not one per try.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kvos::bridge {

// A moment of the local clock, and how far it is ahead of UTC.
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
    int offsetMinutes = 0;
};

// ISO 8601 to the millisecond, with the offset: 2027-01-04T09:15:02.118+01:00.
std::string isoTimestamp(const LocalTime& time);

class BridgeLines {
public:
    using Console = std::function<void(const std::string& line)>;
    using LocalClock = std::function<LocalTime()>;

    // Past this size the file is renamed FILE.1, replacing the one before,
    // and begun again: what is kept is at most twice this.
    static constexpr std::uint64_t defaultRotateAt = 10u * 1024 * 1024;

    BridgeLines(Console console, LocalClock clock);

    // From now on every line goes to `file` too, appended, each line
    // ending CR LF. Throws std::runtime_error naming the file.
    void logTo(const std::filesystem::path& file, std::uint64_t rotateAt = defaultRotateAt);
    // One line, stamped. From one thread at a time.
    void say(std::string_view text);

private:
    bool writeToFile(const std::string& line);
    bool openFile();
    void rotate();

    Console console_;
    LocalClock clock_;
    std::filesystem::path file_;
    std::uint64_t rotateAt_ = defaultRotateAt;
    std::uint64_t fileSize_ = 0;
    std::ofstream out_;
    bool failing_ = false;  // its failure said on the console, not yet over
};

// A failure to reach the broker is said when its reason is not the one
// said last for that endpoint, and otherwise at most once every `apart`.
class ReachFailures {
public:
    explicit ReachFailures(std::chrono::seconds apart = std::chrono::minutes(1)) : apart_(apart) {}

    // Whether to say it; what is said counts from `now`.
    bool due(std::size_t endpoint, std::string_view reason, std::chrono::steady_clock::time_point now);
    // The broker was reached: the next failure is said whatever came before.
    void reached() { said_.clear(); }

private:
    struct Said {
        std::string reason;
        std::chrono::steady_clock::time_point at;
    };
    std::chrono::seconds apart_;
    std::map<std::size_t, Said> said_;
};

// "cannot reach the broker URL: WHY; trying again in N s", N rounded up.
std::string unreachableLine(std::string_view url, std::string_view why, std::chrono::milliseconds retryIn);

}  // namespace kvos::bridge
