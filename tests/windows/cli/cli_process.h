// A kvos.exe process driven by a test: standard input on a pipe, standard
// output and standard error each on a pipe of its own, read as lines with
// deadlines.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo_process.h"

namespace kvos::clitest {

using namespace std::chrono_literals;

using processtest::lineWait;
using processtest::startWait;

enum class Stream { output = 0, error = 1 };

class CliProcess {
public:
    // Starts kvos.exe with `arguments` in `directory` (empty: the driver's
    // own); `name` labels its lines in the log.
    CliProcess(std::string name, const std::vector<std::wstring>& arguments, const std::wstring& directory = {});
    // Closes the input, and ends the program by force if it does not go.
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void writeLine(std::string_view line);
    void closeInput();

    // Waits for a line on `stream` that matches `pattern` whole, after the
    // lines of that stream matched so far, and moves past it.
    ::testing::AssertionResult expectMatch(Stream stream, const std::string& pattern,
                                           std::chrono::milliseconds within = lineWait);
    // The same for a line as it stands.
    ::testing::AssertionResult expectLine(Stream stream, std::string_view line,
                                          std::chrono::milliseconds within = lineWait);
    ::testing::AssertionResult exitsWith(DWORD code, std::chrono::milliseconds within = lineWait);
    // Everything written on `stream`, once the program has gone.
    std::vector<std::string> lines(Stream stream) const;

private:
    struct Output {
        win32::unique_handle pipe;
        std::vector<std::string> lines;
        bool ended = false;
        std::size_t cursor = 0;
    };
    struct Shared {
        std::string name;
        std::mutex mutex;
        std::condition_variable arrived;
        std::array<Output, 2> streams;
    };

    static void read(const std::shared_ptr<Shared>& shared, Stream stream);
    std::string transcriptLocked() const;

    std::shared_ptr<Shared> shared_;
    win32::unique_handle process_;
    win32::unique_handle input_;
    std::array<std::thread, 2> readers_;
};

}  // namespace kvos::clitest
