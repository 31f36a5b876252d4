// A script host process (kvos-script-host.exe) driven by a test: its script
// on a pipe to its standard input, its report lines collected from a pipe on
// its standard output, read with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace kvos::processtest {

// A window handle as the control's messages write it.
std::string windowNumber(HWND window);

struct HostOptions {
    std::wstring exe;
    std::wstring title;
    std::vector<std::wstring> arguments;
    std::wstring workingDirectory;  // empty: the driver's own
};

class HostProcess {
public:
    // Starts the program and waits for its "ready" line; throws with the
    // program's output when it does not come.
    explicit HostProcess(HostOptions options);
    // Ends the program: "exit" first, then, if it does not go, by force.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    const std::wstring& title() const { return title_; }
    std::string titleUtf8() const { return toUtf8(title_); }
    HWND window() const { return window_; }
    std::string windowNumber() const { return processtest::windowNumber(window_); }
    DWORD processId() const { return child_.processId(); }
    bool alive() const { return child_.alive(); }

    // One script line (UTF-8).
    void command(std::string_view line) { child_.writeLine(line); }
    // Ends the script: the program sees the end of its input.
    void closeInput() { child_.closeInput(); }

    // Waits for `line` after the lines matched so far and moves past it.
    ::testing::AssertionResult expectLine(std::string_view line, std::chrono::milliseconds within = lineWait);
    // Where the next search starts.
    std::size_t mark() const { return child_.cursor(Stream::output); }
    // The event lines from `from` up to, not including, the line matched last.
    std::vector<std::string> eventsBeforeLastMatch(std::size_t from) const;

    void kill() { child_.kill(); }
    ::testing::AssertionResult exitsWith(DWORD code, std::chrono::milliseconds within = lineWait) {
        return child_.exitsWith(code, within);
    }

private:
    static ChildOptions childOptions(const HostOptions& options);

    std::wstring title_;
    ChildProcess child_;
    HWND window_ = nullptr;
    std::size_t lastMatch_ = 0;
};

}  // namespace kvos::processtest
