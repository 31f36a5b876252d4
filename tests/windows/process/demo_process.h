// A script host process (kvos-script-host.exe) driven by a test: its script
// on a pipe to its standard input, its report lines collected from a pipe on
// its standard output, read with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win32/unique_handle.h"
#include "win32/windows_headers.h"

namespace kvos::processtest {

using namespace std::chrono_literals;

// Long enough for a Wine process to start on a busy machine; events arrive
// within a few timer ticks.
constexpr std::chrono::milliseconds startWait = 30s;
constexpr std::chrono::milliseconds lineWait = 10s;

std::string utf8(std::wstring_view text);

// CreateProcessW, tried again a few times when Wine answers with its
// internal error (1359), which it does now and then under heavy load.
BOOL startProcess(const wchar_t* exe, wchar_t* commandLine, const wchar_t* directory, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& info);
std::wstring wide(std::string_view utf8Text);
// A path as the build gave it, in the form Windows programs take: Unix
// paths are reached through Wine's drive Z:.
std::wstring windowsPath(std::string_view path);
bool fileExists(const std::wstring& path);

// A title that no other test program on the desktop uses at the same time.
std::wstring uniqueTitle(std::wstring_view base);

struct DemoOptions {
    std::wstring exe;
    std::wstring title;
    std::vector<std::wstring> arguments;
    std::wstring workingDirectory;  // empty: the driver's own
};

class DemoProcess {
public:
    // Starts the program and waits for its "ready" line; throws with the
    // program's output when it does not come.
    explicit DemoProcess(DemoOptions options);
    // Ends the program: "exit" first, then, if it does not go, by force.
    ~DemoProcess();
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    const std::wstring& title() const { return options_.title; }
    std::string titleUtf8() const { return utf8(options_.title); }
    HWND window() const { return window_; }
    // The window handle as the control's messages write it.
    std::string windowNumber() const;
    DWORD processId() const { return processId_; }
    bool alive() const;

    // One script line (UTF-8).
    void command(std::string_view line);
    // Ends the script: the program sees the end of its input.
    void closeInput();

    // Waits for `line` after the lines matched so far and moves past it.
    ::testing::AssertionResult expectLine(std::string_view line, std::chrono::milliseconds within = lineWait);
    // Where the next search starts.
    std::size_t mark() const;
    // The event lines from `from` up to, not including, the line matched last.
    std::vector<std::string> eventsBeforeLastMatch(std::size_t from) const;

    void kill();
    ::testing::AssertionResult exitsWith(DWORD code, std::chrono::milliseconds within = lineWait);

private:
    // What the program wrote, shared with the thread that reads it: a
    // process the program started may hold its output open after it has
    // gone, and the reader is then left behind rather than waited for.
    struct Output {
        std::wstring title;
        win32::unique_handle pipe;
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::string> lines;
        bool ended = false;
    };

    static void readOutput(const std::shared_ptr<Output>& output);
    std::string transcriptLocked() const;
    void stopReader();

    DemoOptions options_;
    win32::unique_handle process_;
    DWORD processId_ = 0;
    win32::unique_handle input_;
    std::shared_ptr<Output> output_;
    std::thread reader_;
    HWND window_ = nullptr;
    // Guarded by output_->mutex.
    std::size_t cursor_ = 0;
    std::size_t lastMatch_ = 0;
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
