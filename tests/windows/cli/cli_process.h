// A kvos.exe process driven by a test: standard input on a pipe, standard
// output and standard error each on a pipe of its own, read as lines with
// deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace kvos::clitest {

using namespace std::chrono_literals;

using processtest::lineWait;
using processtest::startWait;
using processtest::Stream;

class CliProcess {
public:
    // Starts kvos.exe with `arguments` in `directory` (empty: the driver's
    // own); `name` labels its lines in the log. Going, it closes the input
    // and ends the program by force if it does not go.
    CliProcess(std::string name, const std::vector<std::wstring>& arguments, const std::wstring& directory = {});

    void writeLine(std::string_view line) { child_.writeLine(line); }
    void closeInput() { child_.closeInput(); }
    // Ends the program by force, as a crash or a kill would.
    void kill() { child_.kill(); }
    bool alive() const { return child_.alive(); }

    // Waits for a line on `stream` that matches `pattern` whole, after the
    // lines of that stream matched so far, and moves past it.
    ::testing::AssertionResult expectMatch(Stream stream, const std::string& pattern,
                                           std::chrono::milliseconds within = lineWait);
    // The same for a line as it stands.
    ::testing::AssertionResult expectLine(Stream stream, std::string_view line,
                                          std::chrono::milliseconds within = lineWait);
    ::testing::AssertionResult exitsWith(DWORD code, std::chrono::milliseconds within = lineWait) {
        return child_.exitsWith(code, within);
    }
    // Everything written on `stream`, once the program has gone.
    std::vector<std::string> lines(Stream stream) const { return child_.lines(stream, processtest::readerWait); }

private:
    processtest::ChildProcess child_;
};

}  // namespace kvos::clitest
