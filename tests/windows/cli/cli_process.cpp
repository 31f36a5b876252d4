#include "cli_process.h"

#include <stdexcept>

namespace kvos::clitest {

namespace {

constexpr std::chrono::milliseconds exitWait = 5s;

std::wstring quotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring result = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"') result += L'\\';
        result += c;
    }
    return result + L"\"";
}

struct Pipe {
    win32::unique_handle read;
    win32::unique_handle write;
};

// The child's end is inherited, the driver's is not.
Pipe makePipe(bool childReads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    Pipe pipe{win32::unique_handle(read), win32::unique_handle(write)};
    SetHandleInformation(childReads ? pipe.write.get() : pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

std::mutex logMutex;

}  // namespace

CliProcess::CliProcess(std::string name, const std::vector<std::wstring>& arguments, const std::wstring& directory)
    : shared_(std::make_shared<Shared>()) {
    shared_->name = std::move(name);
    const std::wstring exe = processtest::windowsPath(KVOS_CLI_EXE);
    std::wstring commandLine = quotedArgument(exe);
    for (const auto& argument : arguments) commandLine += L" " + quotedArgument(argument);

    Pipe input = makePipe(true);
    Pipe output = makePipe(false);
    Pipe error = makePipe(false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read.get();
    startup.hStdOutput = output.write.get();
    startup.hStdError = error.write.get();
    PROCESS_INFORMATION info{};
    if (!processtest::startProcess(exe.c_str(), commandLine.data(), directory.empty() ? nullptr : directory.c_str(),
                                   startup, info))
        throw std::runtime_error("cannot start " + processtest::utf8(exe) + ": error " +
                                 std::to_string(GetLastError()));
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    input_ = std::move(input.write);
    shared_->streams[0].pipe = std::move(output.read);
    shared_->streams[1].pipe = std::move(error.read);
    readers_[0] = std::thread(&CliProcess::read, shared_, Stream::output);
    readers_[1] = std::thread(&CliProcess::read, shared_, Stream::error);
}

CliProcess::~CliProcess() {
    closeInput();
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(exitWait.count())) != WAIT_OBJECT_0) {
        TerminateProcess(process_.get(), 9);
        WaitForSingleObject(process_.get(), static_cast<DWORD>(exitWait.count()));
    }
    // A reader whose pipe a left-over child still holds is left behind.
    std::unique_lock lock(shared_->mutex);
    const bool ended = shared_->arrived.wait_for(
        lock, 2s, [this] { return shared_->streams[0].ended && shared_->streams[1].ended; });
    lock.unlock();
    for (auto& reader : readers_) {
        if (ended)
            reader.join();
        else
            reader.detach();
    }
}

void CliProcess::writeLine(std::string_view line) {
    if (!input_) return;
    const std::string bytes = std::string(line) + "\n";
    DWORD written = 0;
    WriteFile(input_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void CliProcess::closeInput() { input_.reset(); }

void CliProcess::read(const std::shared_ptr<Shared>& shared, Stream stream) {
    Output& output = shared->streams[static_cast<int>(stream)];
    const char* tag = stream == Stream::output ? "out" : "err";
    std::string partial;
    char buffer[4096];
    DWORD got = 0;
    const auto keep = [&] {
        if (!partial.empty() && partial.back() == '\r') partial.pop_back();
        {
            const std::lock_guard log(logMutex);
            std::printf("  [%s %s] %s\n", shared->name.c_str(), tag, partial.c_str());
            std::fflush(stdout);
        }
        const std::lock_guard lock(shared->mutex);
        output.lines.push_back(std::move(partial));
        partial.clear();
    };
    while (ReadFile(output.pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                partial += buffer[i];
                continue;
            }
            keep();
            shared->arrived.notify_all();
        }
    }
    if (!partial.empty()) keep();
    const std::lock_guard lock(shared->mutex);
    output.ended = true;
    shared->arrived.notify_all();
}

std::string CliProcess::transcriptLocked() const {
    std::string transcript;
    for (int s = 0; s < 2; ++s) {
        const Output& output = shared_->streams[s];
        for (std::size_t i = 0; i < output.lines.size(); ++i)
            transcript += std::string(i == output.cursor ? "  > " : "    ") + (s ? "err: " : "out: ") +
                          output.lines[i] + "\n";
    }
    return transcript.empty() ? "    (nothing)\n" : transcript;
}

::testing::AssertionResult CliProcess::expectMatch(Stream stream, const std::string& pattern,
                                                   std::chrono::milliseconds within) {
    const std::regex wanted(pattern);
    std::unique_lock lock(shared_->mutex);
    Output& output = shared_->streams[static_cast<int>(stream)];
    std::size_t searched = output.cursor;
    std::size_t found = std::string::npos;
    shared_->arrived.wait_for(lock, within, [&] {
        for (; searched < output.lines.size(); ++searched)
            if (std::regex_match(output.lines[searched], wanted)) {
                found = searched;
                return true;
            }
        return output.ended;
    });
    if (found == std::string::npos)
        return ::testing::AssertionFailure()
               << shared_->name << " wrote no line matching `" << pattern << "` on its "
               << (stream == Stream::output ? "output" : "error stream") << " within " << within.count() << " ms"
               << (output.ended ? " (it ended)" : "") << "; it wrote (> marks where the search began):\n"
               << transcriptLocked();
    output.cursor = found + 1;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CliProcess::expectLine(Stream stream, std::string_view line,
                                                  std::chrono::milliseconds within) {
    static const std::regex metacharacters(R"([.^$|()\[\]{}*+?\\])");
    return expectMatch(stream, std::regex_replace(std::string(line), metacharacters, R"(\$&)"), within);
}

::testing::AssertionResult CliProcess::exitsWith(DWORD code, std::chrono::milliseconds within) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(within.count())) != WAIT_OBJECT_0) {
        const std::lock_guard lock(shared_->mutex);
        return ::testing::AssertionFailure() << shared_->name << " still runs after " << within.count()
                                             << " ms; it wrote:\n"
                                             << transcriptLocked();
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process_.get(), &exitCode);
    if (exitCode == code) return ::testing::AssertionSuccess();
    // Let the readers catch the last lines before they are shown.
    std::unique_lock lock(shared_->mutex);
    shared_->arrived.wait_for(lock, 2s, [this] { return shared_->streams[0].ended && shared_->streams[1].ended; });
    return ::testing::AssertionFailure() << shared_->name << " exited with " << exitCode << ", not " << code
                                         << "; it wrote:\n"
                                         << transcriptLocked();
}

std::vector<std::string> CliProcess::lines(Stream stream) const {
    std::unique_lock lock(shared_->mutex);
    const Output& output = shared_->streams[static_cast<int>(stream)];
    shared_->arrived.wait_for(lock, 2s, [&] { return output.ended; });
    return output.lines;
}

}  // namespace kvos::clitest
