/*
 * Starts a program with its standard streams on pipes, and lets a test write to it, search its
 * output and check its exit code. A reader thread for each output pipe cuts the bytes into lines
 * and adds them to state held by shared pointer. The test's calls wait on that state's condition
 * variable, and its mutex guards the lines, end flags and cursors. A successful search moves its
 * stream's cursor past the match, so lines must be looked for in the order they were written. A
 * temporary directory and helpers for paths and window titles complete the support for such tests.
 */
#include "child_process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace kvos::processtest {

namespace {

// The destructor may spend this twice: once for the program to leave after its input closes, and
// once more after it is terminated.
constexpr std::chrono::milliseconds exitWait = 5s;

// Output of several programs goes to the test's log, a line at a time.
std::mutex logMutex;

void logLine(const std::string& label, const std::string& line) {
    const std::lock_guard lock(logMutex);
    // Reader threads of several programs print here; the flush puts the line in the log even if
    // the test program goes down right after.
    std::printf("  [%s] %s\n", label.c_str(), line.c_str());
    std::fflush(stdout);
}

// An empty argument is quoted as well, since it would otherwise vanish from the command line. So
// plain stays plain, a b becomes "a b", and a"b becomes "a\"b".
std::wstring quotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring result = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"') result += L'\\';
        result += c;
    }
    return result + L"\"";
}

// The program's own path goes first, where a C program expects argv[0].
std::wstring commandLine(const std::wstring& exe, const std::vector<std::wstring>& arguments) {
    std::wstring line = quotedArgument(exe);
    for (const auto& argument : arguments) line += L" " + quotedArgument(argument);
    return line;
}

// A pipe whose end for the child is inherited and whose end for the driver
// is not.
struct Pipe {
    winutil::unique_handle read;
    winutil::unique_handle write;
};

Pipe makePipe(bool childReads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    Pipe pipe{winutil::unique_handle(read), winutil::unique_handle(write)};
    // Both ends were created inheritable, so the driver's end is taken back here. A child that
    // inherited the write end of its own input would keep that pipe open itself and would not see
    // it end when the driver closes its side.
    SetHandleInformation(childReads ? pipe.write.get() : pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

// CreateProcessW, tried again a few times when Wine answers with its
// internal error (1359), which it does now and then under heavy load.
BOOL startProcess(const wchar_t* exe, wchar_t* commandLine, const wchar_t* directory, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& info) {
    // Five tries have four pauses between them, so a start that keeps failing this way costs about
    // 0.8 s of sleep. Other errors return at once.
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(exe, commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, directory, &startup,
                           &info))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == attempts) return FALSE;
        Sleep(200);
    }
}

}  // namespace

// Turns /tmp/a into Z:\tmp\a and C:/b into C:\b; an empty path stays empty.
std::wstring windowsPath(std::string_view path) {
    std::wstring result(winutil::wideView(winutil::fromUtf8(path)));
    if (!result.empty() && result.front() == L'/') result.insert(0, L"Z:");
    std::replace(result.begin(), result.end(), L'/', L'\\');
    return result;
}

// A directory counts as existing too, since only the presence of attributes is tested.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// In process 1234 a first call with Alpha gives kvp1234Alpha1. The process id separates programs
// running at once, and the counter, shared by all bases, separates calls within one.
std::wstring uniqueTitle(std::wstring_view base) {
    static std::atomic<int> counter{0};
    return L"kvp" + std::to_wstring(GetCurrentProcessId()) + std::wstring(base) + std::to_wstring(++counter);
}

ChildProcess::ChildProcess(ChildOptions options) : name_(std::move(options.name)), shared_(std::make_shared<Shared>()) {
    Pipe input = makePipe(true);
    Pipe output = makePipe(false);
    std::optional<Pipe> error;
    if (options.separateError) error = makePipe(false);

    std::wstring line = commandLine(options.exe, options.arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read.get();
    startup.hStdOutput = output.write.get();
    // Without a pipe of its own, standard error shares the output's write end, so both arrive on
    // one stream in the order written.
    startup.hStdError = error ? error->write.get() : output.write.get();
    PROCESS_INFORMATION info{};
    const wchar_t* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    // CreateProcessW may write into the command line it is given, hence the modifiable buffer.
    if (!startProcess(options.exe.c_str(), line.data(), directory, startup, info))
        throw std::runtime_error("cannot start " + toUtf8(options.exe) + ": error " + std::to_string(GetLastError()));
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    processId_ = info.dwProcessId;
    input_ = std::move(input.write);

    auto& streams = shared_->streams;
    // Done once, before a reader starts: each reader holds a reference to its element, which a
    // later resize could leave dangling. Index 0 is the output and 1 the error, matching the
    // values of Stream.
    streams.resize(error ? 2 : 1);
    streams[0].pipe = std::move(output.read);
    streams[0].label = error ? name_ + " out" : name_;
    if (error) {
        streams[1].pipe = std::move(error->read);
        streams[1].label = name_ + " err";
    }
    // The child's ends close here, so the end of its output is seen when it goes.
    input.read.reset();
    output.write.reset();
    if (error) error->write.reset();
    // Each thread gets its own copy of the shared pointer, so the state outlives this object if a
    // reader is left behind.
    for (std::size_t stream = 0; stream < streams.size(); ++stream)
        readers_.emplace_back(&ChildProcess::read, shared_, stream);
}

// The end of input comes first, as the program's chance to leave by itself. The readers are dealt
// with last, when the process no longer writes.
ChildProcess::~ChildProcess() {
    closeInput();
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(exitWait.count())) != WAIT_OBJECT_0) kill();
    stopReaders();
}

// A std::thread destroyed while joinable ends the whole program, so each reader is either joined
// or detached. Joining is chosen only when all streams have ended; otherwise a reader may be stuck
// in ReadFile on a pipe that another process holds open.
void ChildProcess::stopReaders() {
    std::unique_lock lock(shared_->mutex);
    const bool ended = waitForStreamsToEndLocked(lock, readerWait);
    lock.unlock();
    for (auto& reader : readers_) {
        if (ended)
            reader.join();
        else
            reader.detach();
    }
}

bool ChildProcess::waitForStreamsToEndLocked(std::unique_lock<std::mutex>& lock,
                                             std::chrono::milliseconds within) const {
    // The caller must hold the lock; the wait releases it while sleeping, which lets the readers
    // add lines and set their end flags.
    return shared_->arrived.wait_for(lock, within, [this] {
        return std::all_of(shared_->streams.begin(), shared_->streams.end(),
                           [](const Output& output) { return output.ended; });
    });
}

// The process handle is signalled once the process has ended, so a timeout of a zero-length wait
// means it still runs.
bool ChildProcess::alive() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

// Does nothing once the input has been closed.
void ChildProcess::writeLine(std::string_view line) {
    if (!input_) return;
    const std::string bytes = std::string(line) + "\n";
    DWORD written = 0;
    WriteFile(input_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void ChildProcess::closeInput() { input_.reset(); }

// TerminateProcess returns before the process is gone, so its end is waited for. A program ended
// this way has exit code 9, which exitsWith would then see.
void ChildProcess::kill() {
    if (alive()) {
        TerminateProcess(process_.get(), 9);
        WaitForSingleObject(process_.get(), static_cast<DWORD>(exitWait.count()));
    }
}

// Runs on a reader thread. Bytes gather in partial until a newline, so a line split between two
// reads, or longer than the buffer, still comes out whole. The mutex is not held during ReadFile,
// which may block for as long as the program is silent.
void ChildProcess::read(const std::shared_ptr<Shared>& shared, std::size_t stream) {
    Output& output = shared->streams[stream];
    std::string partial;
    char buffer[4096];
    DWORD got = 0;
    const auto keep = [&] {
        // Programs may end lines with CR LF; dropping the CR lets tests compare the text alone.
        if (!partial.empty() && partial.back() == '\r') partial.pop_back();
        logLine(output.label, partial);
        {
            const std::lock_guard lock(shared->mutex);
            output.lines.push_back(std::move(partial));
        }
        partial.clear();
        shared->arrived.notify_all();
    };
    while (ReadFile(output.pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] == '\n')
                keep();
            else
                partial += buffer[i];
        }
    }
    // Text after the last newline counts as a line too. It is stored before the end flag is set,
    // so whoever sees the flag has all the lines.
    if (!partial.empty()) keep();
    const std::lock_guard lock(shared->mutex);
    output.ended = true;
    shared->arrived.notify_all();
}

// Asking for the error stream of a program started without separateError throws std::out_of_range,
// as there is only one element then.
ChildProcess::Output& ChildProcess::outputOf(Shared& shared, Stream stream) {
    return shared.streams.at(static_cast<std::size_t>(stream));
}

// The caller holds the mutex. The > marks the line at the cursor, where the next search starts; no
// line is marked when the cursor is past the last one.
std::string ChildProcess::transcriptLocked() const {
    const auto& streams = shared_->streams;
    std::string transcript;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        const Output& output = streams[s];
        const std::string tag = streams.size() == 1 ? "" : s == 0 ? "out: " : "err: ";
        for (std::size_t i = 0; i < output.lines.size(); ++i)
            transcript += (i == output.cursor ? "  > " : "    ") + tag + output.lines[i] + "\n";
    }
    return transcript.empty() ? "    (nothing)\n" : transcript;
}

LineSearch ChildProcess::awaitLine(Stream stream, const std::function<bool(const std::string&)>& matches,
                                   std::chrono::milliseconds within) {
    std::unique_lock lock(shared_->mutex);
    Output& output = outputOf(*shared_, stream);
    LineSearch search;
    // Kept across wake-ups, so each line is tested once per search.
    std::size_t searched = output.cursor;
    shared_->arrived.wait_for(lock, within, [&] {
        for (; searched < output.lines.size(); ++searched)
            if (matches(output.lines[searched])) {
                search.found = searched;
                return true;
            }
        return output.ended;
    });
    if (!search.found) {
        search.ended = output.ended;
        search.transcript = transcriptLocked();
        return search;
    }
    search.line = output.lines[*search.found];
    output.cursor = *search.found + 1;
    return search;
}

std::size_t ChildProcess::cursor(Stream stream) const {
    const std::lock_guard lock(shared_->mutex);
    return outputOf(*shared_, stream).cursor;
}

// With the default wait of zero this returns a copy of what has arrived so far. The cursor plays
// no part and is not moved.
std::vector<std::string> ChildProcess::lines(Stream stream, std::chrono::milliseconds untilEnded) const {
    std::unique_lock lock(shared_->mutex);
    const Output& output = outputOf(*shared_, stream);
    shared_->arrived.wait_for(lock, untilEnded, [&] { return output.ended; });
    return output.lines;
}

::testing::AssertionResult ChildProcess::exitsWith(DWORD code, std::chrono::milliseconds within) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(within.count())) != WAIT_OBJECT_0) {
        const std::lock_guard lock(shared_->mutex);
        return ::testing::AssertionFailure() << name_ << " still runs after " << within.count() << " ms; it wrote:\n"
                                             << transcriptLocked();
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process_.get(), &exitCode);
    if (exitCode == code) return ::testing::AssertionSuccess();
    // Let the readers catch the last lines before they are shown.
    std::unique_lock lock(shared_->mutex);
    waitForStreamsToEndLocked(lock, readerWait);
    return ::testing::AssertionFailure() << name_ << " exited with " << exitCode << ", not " << code
                                         << "; it wrote:\n"
                                         << transcriptLocked();
}

TempDirectory::TempDirectory() {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // On success the length excludes the terminator; a larger value than the buffer is the size
    // that would have been needed.
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
    path_ = std::wstring(base, length) + L"kvos-process-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    // Creation fails if the directory already exists, so a leftover of the same name is not
    // reused.
    if (!CreateDirectoryW(path_.c_str(), nullptr))
        throw std::runtime_error("cannot create " + toUtf8(path_) + ": error " + std::to_string(GetLastError()));
}

// The files go first because RemoveDirectoryW removes only an empty directory.
TempDirectory::~TempDirectory() {
    for (const auto& name : fileNames()) DeleteFileW((path_ + L"\\" + name).c_str());
    RemoveDirectoryW(path_.c_str());
}

std::vector<std::wstring> TempDirectory::fileNames() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        // This filter also drops the . and .. entries.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

}  // namespace kvos::processtest
