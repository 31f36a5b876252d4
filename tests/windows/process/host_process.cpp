/*
 * Runs a script host as a child process and lets a test check what it writes. The constructor
 * takes the window handle from the "ready" line. After that, expectLine searches the output for a
 * wanted line and records its index, which eventsBeforeLastMatch uses as the end of its range.
 */
#include "host_process.h"

#include <cstdlib>
#include <stdexcept>

namespace kvos::processtest {

// Narrowed to a signed 32-bit number: 0x10054 is written as 65620, and a handle with bit 31 set
// comes out negative.
std::string windowNumber(HWND window) { return std::to_string(static_cast<LONG>(reinterpret_cast<LONG_PTR>(window))); }

ChildOptions HostProcess::childOptions(const HostOptions& options) {
    std::vector<std::wstring> arguments{options.title};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    return ChildOptions{options.exe, std::move(arguments), options.workingDirectory, toUtf8(options.title)};
}

HostProcess::HostProcess(HostOptions options) : title_(options.title), child_(childOptions(options)) {
    const auto ready = child_.awaitLine(
        Stream::output, [](const std::string& line) { return line.starts_with("ready "); }, startWait);
    if (!ready.found) {
        // The destructor does not run when the constructor throws, so the child is ended here.
        child_.kill();
        throw std::runtime_error(child_.name() + " did not get ready; it wrote:\n" + ready.transcript);
    }
    // Skips the six characters of "ready "; without digits after them strtol gives 0 and window_
    // is null.
    window_ = reinterpret_cast<HWND>(static_cast<LONG_PTR>(std::strtol(ready.line.c_str() + 6, nullptr, 10)));
}

// The child then has its input closed and, if it does not go, is ended by force.
HostProcess::~HostProcess() {
    if (child_.alive()) child_.writeLine("exit");
}

::testing::AssertionResult HostProcess::expectLine(std::string_view line, std::chrono::milliseconds within) {
    const auto search = child_.awaitLine(
        Stream::output, [line](const std::string& written) { return written == line; }, within);
    if (!search.found)
        return ::testing::AssertionFailure() << child_.name() << " did not write `" << line << "` within "
                                             << within.count() << " ms" << (search.ended ? " (its output ended)" : "")
                                             << "; it wrote (> marks where the search began):\n"
                                             << search.transcript;
    // Set only on success, so a failed search keeps the earlier match.
    lastMatch_ = *search.found;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> HostProcess::eventsBeforeLastMatch(std::size_t from) const {
    const auto lines = child_.lines(Stream::output);
    std::vector<std::string> events;
    for (std::size_t i = from; i < lastMatch_ && i < lines.size(); ++i)
        if (lines[i].starts_with("event ")) events.push_back(lines[i]);
    return events;
}

}  // namespace kvos::processtest
