// A program started by a test: its standard input on a pipe, its output read
// as lines by threads of the driver's and searched with deadlines. Both the
// script host's driver and kvos.exe's are built on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "winutil/resource.h"
#include "winutil/text.h"
#include "winutil/windows_headers.h"

namespace kvos::processtest {

using namespace std::chrono_literals;

// Long enough for a Wine process to start on a busy machine; events arrive
// within a few timer ticks.
constexpr std::chrono::milliseconds startWait = 30s;
constexpr std::chrono::milliseconds lineWait = 10s;
// How long the end of a gone program's output may take to show.
constexpr std::chrono::milliseconds readerWait = 2s;

// UTF-8, for lines and messages.
using winutil::toUtf8;

// A path as the build gave it, in the form Windows programs take: Unix
// paths are reached through Wine's drive Z:.
std::wstring windowsPath(std::string_view path);
bool fileExists(const std::wstring& path);

// A title that no other test program on the desktop uses at the same time.
std::wstring uniqueTitle(std::wstring_view base);

enum class Stream { output = 0, error = 1 };

struct ChildOptions {
    std::wstring exe;
    std::vector<std::wstring> arguments;
    std::wstring workingDirectory;  // empty: the driver's own
    // Labels the program's lines in the log and its failures.
    std::string name;
    // Standard error on a pipe of its own; otherwise it joins the output.
    bool separateError = false;
};

// What a search for a line came to.
struct LineSearch {
    std::optional<std::size_t> found;  // the line's place on its stream
    std::string line;
    // When nothing was found: whether the stream had ended, and what the
    // program wrote, with the place the search began marked.
    bool ended = false;
    std::string transcript;
};

class ChildProcess {
public:
    // Starts the program; throws when it cannot be started.
    explicit ChildProcess(ChildOptions options);
    // Closes the input, and ends the program by force if it does not go.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& name() const { return name_; }
    DWORD processId() const { return processId_; }
    bool alive() const;

    void writeLine(std::string_view line);
    // The program sees the end of its input.
    void closeInput();
    void kill();

    // Waits for a line on `stream` that `matches`, after the lines of that
    // stream matched so far, and moves past it.
    LineSearch awaitLine(Stream stream, const std::function<bool(const std::string&)>& matches,
                         std::chrono::milliseconds within);
    // Where the next search on `stream` starts.
    std::size_t cursor(Stream stream) const;
    // The lines written on `stream`, once it has ended or `untilEnded` has
    // passed.
    std::vector<std::string> lines(Stream stream, std::chrono::milliseconds untilEnded = {}) const;

    ::testing::AssertionResult exitsWith(DWORD code, std::chrono::milliseconds within);

private:
    struct Output {
        winutil::unique_handle pipe;
        std::string label;
        std::vector<std::string> lines;
        bool ended = false;
        std::size_t cursor = 0;
    };
    // What the program wrote, shared with the threads that read it: a
    // process the program started may hold its output open after it has
    // gone, and a reader is then left behind rather than waited for.
    struct Shared {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Output> streams;  // sized before the readers start
    };

    static void read(const std::shared_ptr<Shared>& shared, std::size_t stream);
    static Output& outputOf(Shared& shared, Stream stream);
    bool waitForStreamsToEndLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds within) const;
    std::string transcriptLocked() const;
    void stopReaders();

    std::string name_;
    winutil::unique_handle process_;
    DWORD processId_ = 0;
    winutil::unique_handle input_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> readers_;
};

// A fresh directory under the temporary folder, removed with what it holds.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::wstring& path() const { return path_; }
    std::vector<std::wstring> fileNames() const;

private:
    std::wstring path_;
};

}  // namespace kvos::processtest
