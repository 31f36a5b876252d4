/*
 * Starts a program that takes a title as its first argument, sends it commands as lines on its
 * input and checks the lines it writes back. Construction ends only when the program has written a
 * line beginning with "ready " and a window number, or fails with an exception. A reader thread
 * collects the output in state held by shared pointer, under a mutex, and wakes whoever waits for
 * a line. Searches go forward from a cursor, and the last match is remembered so that the events
 * before it can be listed. Destruction asks the program to exit before using force.
 */
#include "demo_process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kvos::processtest {

namespace {

// Bounds the wait after the exit command, and again the wait after a forced end.
constexpr std::chrono::milliseconds exitWait = 5s;
// How long the end of a gone program's output may take to show.
constexpr std::chrono::milliseconds readerWait = 2s;

// Output of several programs goes to the test's log, a line at a time.
std::mutex logMutex;

void logLine(const std::wstring& title, const std::string& line) {
    const std::lock_guard lock(logMutex);
    // The lock keeps lines from several reader threads whole, and the flush gets each into the log
    // before anything else can go wrong.
    std::printf("  [%s] %s\n", utf8(title).c_str(), line.c_str());
    std::fflush(stdout);
}

// Quotes are added only where needed: plain stays as it is, while a title such as My Host becomes
// "My Host" and so arrives as one argument. An empty argument becomes a pair of quotes, or it
// would be lost.
std::wstring quotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring result = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"') result += L'\\';
        result += c;
    }
    return result + L"\"";
}

// A pipe whose end for the child is inherited and whose end for the driver
// is not.
struct Pipe {
    win32::unique_handle read;
    win32::unique_handle write;
};

Pipe makePipe(bool childReads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    Pipe pipe{win32::unique_handle(read), win32::unique_handle(write)};
    // Takes inheritance back from the driver's end, as CreatePipe gave it to both. Otherwise the
    // child would hold a write end of its own input and closing the driver's side would not end
    // it.
    SetHandleInformation(childReads ? pipe.write.get() : pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

}  // namespace

// The command line must be modifiable, as CreateProcessW may write into it. Handles are inherited,
// which is how the child gets its pipe ends.
BOOL startProcess(const wchar_t* exe, wchar_t* commandLine, const wchar_t* directory, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& info) {
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(exe, commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, directory, &startup,
                           &info))
            return TRUE;
        // Only the internal error is worth another try; a missing program, for example, fails at
        // once. After the fifth attempt that error is returned too.
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == attempts) return FALSE;
        Sleep(200);
    }
}

// The first call measures and the second converts. The size is passed explicitly, so no terminator
// is counted: a single é is one wide character and gives two bytes. Empty text returns early
// because the conversion call rejects a length of zero.
std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

// The reverse of utf8, with the same two calls and the same early return for empty text.
std::wstring wide(std::string_view utf8Text) {
    if (utf8Text.empty()) return {};
    const int size = static_cast<int>(utf8Text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), size, result.data(), length);
    return result;
}

// Gives Z:\home\x for /home/x; a path that does not start with a slash only has its slashes
// turned.
std::wstring windowsPath(std::string_view path) {
    std::wstring result = wide(path);
    if (!result.empty() && result.front() == L'/') result.insert(0, L"Z:");
    std::replace(result.begin(), result.end(), L'/', L'\\');
    return result;
}

// True for directories as well as files.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The first call in process 42 with Beta gives kvp42Beta1, the next with any base ends in 2. The
// atomic counter keeps titles apart even when threads ask at once.
std::wstring uniqueTitle(std::wstring_view base) {
    static std::atomic<int> counter{0};
    return L"kvp" + std::to_wstring(GetCurrentProcessId()) + std::wstring(base) + std::to_wstring(++counter);
}

DemoProcess::DemoProcess(DemoOptions options) : options_(std::move(options)) {
    Pipe input = makePipe(true);
    Pipe output = makePipe(false);

    // The title follows the program's path directly, ahead of the other arguments, so the program
    // finds it as its first argument.
    std::wstring commandLine = quotedArgument(options_.exe) + L" " + quotedArgument(options_.title);
    for (const auto& argument : options_.arguments) commandLine += L" " + quotedArgument(argument);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read.get();
    startup.hStdOutput = output.write.get();
    // Errors share the output's pipe, so they show up among the lines and in transcripts.
    startup.hStdError = output.write.get();
    PROCESS_INFORMATION info{};
    const wchar_t* directory = options_.workingDirectory.empty() ? nullptr : options_.workingDirectory.c_str();
    if (!startProcess(options_.exe.c_str(), commandLine.data(), directory, startup, info))
        throw std::runtime_error("cannot start " + utf8(options_.exe) + ": error " + std::to_string(GetLastError()));
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    processId_ = info.dwProcessId;
    input_ = std::move(input.write);
    // The state is complete before the reader starts, and the thread gets its own shared pointer
    // to it, so it stays valid for a reader that outlives this object.
    output_ = std::make_shared<Output>();
    output_->title = options_.title;
    output_->pipe = std::move(output.read);
    // The child's ends close here, so the end of its output is seen when it goes.
    input.read.reset();
    output.write.reset();
    reader_ = std::thread(&DemoProcess::readOutput, output_);

    const auto isReady = [](const std::string& line) { return line.starts_with("ready "); };
    std::unique_lock lock(output_->mutex);
    // The end of the output stops the wait early, so a program that dies while starting does not
    // cost the full startWait.
    output_->arrived.wait_for(lock, startWait, [&] {
        return output_->ended || std::any_of(output_->lines.begin(), output_->lines.end(), isReady);
    });
    const auto found = std::find_if(output_->lines.begin(), output_->lines.end(), isReady);
    if (found == output_->lines.end()) {
        const std::string transcript = transcriptLocked();
        // The mutex must be free here, since stopReader locks it again. The cleanup is done by
        // hand because a constructor that throws does not run its own destructor, and destroying a
        // joinable thread would end the test program.
        lock.unlock();
        kill();
        stopReader();
        throw std::runtime_error(utf8(options_.title) + " did not get ready; it wrote:\n" + transcript);
    }
    // The number starts after the six characters of "ready ". For "ready 65938" the handle is
    // 65938; a negative number is sign-extended to pointer width, which windowNumber undoes.
    window_ = reinterpret_cast<HWND>(static_cast<LONG_PTR>(std::strtol(found->c_str() + 6, nullptr, 10)));
    // With the ready line at index 2 the cursor becomes 3, so later searches skip it and whatever
    // was written before it.
    cursor_ = static_cast<std::size_t>(found - output_->lines.begin()) + 1;
}

// A running program gets the exit command and then the end of its input, and is killed only if it
// is still there after exitWait. The reader is stopped last, also when the program had already
// gone.
DemoProcess::~DemoProcess() {
    if (alive()) {
        command("exit");
        closeInput();
        if (WaitForSingleObject(process_.get(), static_cast<DWORD>(exitWait.count())) != WAIT_OBJECT_0) kill();
    }
    stopReader();
}

// Returns at once if the thread was joined or detached before. A reader whose pipe has not ended
// within readerWait is detached, since joining could block for as long as some other process keeps
// the pipe open.
void DemoProcess::stopReader() {
    if (!reader_.joinable()) return;
    std::unique_lock lock(output_->mutex);
    const bool ended = output_->arrived.wait_for(lock, readerWait, [this] { return output_->ended; });
    lock.unlock();
    if (ended)
        reader_.join();
    else
        reader_.detach();
}

// Cuts the handle to its low 32 bits, the part that carries a window handle's value, and so gives
// the same signed decimal form as the ready line.
std::string DemoProcess::windowNumber() const {
    return std::to_string(static_cast<LONG>(reinterpret_cast<LONG_PTR>(window_)));
}

bool DemoProcess::alive() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

// A newline is added here, so the caller passes the command without one. After closeInput the call
// does nothing.
void DemoProcess::command(std::string_view line) {
    if (!input_) return;
    const std::string bytes = std::string(line) + "\n";
    DWORD written = 0;
    WriteFile(input_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void DemoProcess::closeInput() { input_.reset(); }

// Splits the byte stream at newlines, dropping a CR before each, and carries an unfinished line
// over to the next read. ReadFile runs without the mutex, so searches can go on while the program
// is silent.
void DemoProcess::readOutput(const std::shared_ptr<Output>& output) {
    std::string partial;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output->pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                partial += buffer[i];
                continue;
            }
            if (!partial.empty() && partial.back() == '\r') partial.pop_back();
            logLine(output->title, partial);
            {
                const std::lock_guard lock(output->mutex);
                output->lines.push_back(std::move(partial));
            }
            partial.clear();
            output->arrived.notify_all();
        }
    }
    const std::lock_guard lock(output->mutex);
    // Leftover text is stored under the same lock that sets the end flag, so a search woken by the
    // end sees it.
    if (!partial.empty()) output->lines.push_back(std::move(partial));
    output->ended = true;
    output->arrived.notify_all();
}

// Needs the mutex held by the caller. The line at the cursor, where the next search would begin,
// gets the > mark.
std::string DemoProcess::transcriptLocked() const {
    const auto& lines = output_->lines;
    std::string transcript;
    for (std::size_t i = 0; i < lines.size(); ++i) transcript += (i == cursor_ ? "  > " : "    ") + lines[i] + "\n";
    return transcript.empty() ? "    (nothing)\n" : transcript;
}

::testing::AssertionResult DemoProcess::expectLine(std::string_view line, std::chrono::milliseconds within) {
    std::unique_lock lock(output_->mutex);
    const auto& lines = output_->lines;
    std::size_t searched = cursor_;
    std::size_t found = std::string::npos;
    // The position survives between wake-ups, so lines already compared are not looked at again.
    // Lines that arrived before the call are searched even with a zero timeout.
    output_->arrived.wait_for(lock, within, [&] {
        for (; searched < lines.size(); ++searched)
            if (lines[searched] == line) {
                found = searched;
                return true;
            }
        return output_->ended;
    });
    if (found == std::string::npos)
        return ::testing::AssertionFailure() << utf8(options_.title) << " did not write `" << line << "` within "
                                             << within.count() << " ms" << (output_->ended ? " (its output ended)" : "")
                                             << "; it wrote (> marks where the search began):\n"
                                             << transcriptLocked();
    // Only a match moves these two: found at 6, lastMatch_ is 6 and the next search begins at 7. A
    // failure leaves both, so the transcript marks where this search began.
    lastMatch_ = found;
    cursor_ = found + 1;
    return ::testing::AssertionSuccess();
}

// Take this before expectLine and pass it to eventsBeforeLastMatch to get the events written
// between the two.
std::size_t DemoProcess::mark() const {
    const std::lock_guard lock(output_->mutex);
    return cursor_;
}

std::vector<std::string> DemoProcess::eventsBeforeLastMatch(std::size_t from) const {
    const std::lock_guard lock(output_->mutex);
    const auto& lines = output_->lines;
    std::vector<std::string> events;
    for (std::size_t i = from; i < lastMatch_ && i < lines.size(); ++i)
        if (lines[i].starts_with("event ")) events.push_back(lines[i]);
    return events;
}

// Waits after TerminateProcess because that call does not itself wait for the end. Exit code 9
// marks a program ended this way.
void DemoProcess::kill() {
    if (alive()) {
        TerminateProcess(process_.get(), 9);
        WaitForSingleObject(process_.get(), static_cast<DWORD>(exitWait.count()));
    }
}

::testing::AssertionResult DemoProcess::exitsWith(DWORD code, std::chrono::milliseconds within) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(within.count())) != WAIT_OBJECT_0)
        return ::testing::AssertionFailure() << utf8(options_.title) << " still runs after " << within.count() << " ms";
    DWORD exitCode = 0;
    GetExitCodeProcess(process_.get(), &exitCode);
    if (exitCode != code)
        return ::testing::AssertionFailure() << utf8(options_.title) << " ended with exit code " << exitCode
                                             << ", not " << code;
    return ::testing::AssertionSuccess();
}

TempDirectory::TempDirectory() {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // Zero means failure, and a length above MAX_PATH means the buffer was too small and holds no
    // usable path.
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
    path_ = std::wstring(base, length) + L"kvos-process-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    // An existing directory makes this fail, so each object starts with one it created itself.
    if (!CreateDirectoryW(path_.c_str(), nullptr))
        throw std::runtime_error("cannot create " + utf8(path_) + ": error " + std::to_string(GetLastError()));
}

TempDirectory::~TempDirectory() {
    // Deleted one by one, as RemoveDirectoryW refuses a directory that still has entries.
    for (const auto& name : fileNames()) DeleteFileW((path_ + L"\\" + name).c_str());
    RemoveDirectoryW(path_.c_str());
}

std::vector<std::wstring> TempDirectory::fileNames() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        // Skips subdirectories, and with them the . and .. entries.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

}  // namespace kvos::processtest
