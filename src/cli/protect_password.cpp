#include "cli/protect_password.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "bridgeproc/password_file.h"
#include "winutil/text.h"
#include "winutil/windows_headers.h"

namespace kvos::cli {

namespace {

// Why no password was read; the text never holds what was typed.
struct PasswordInputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// MQTT carries a password of at most this many bytes.
constexpr std::size_t longestPassword = 65535;

void writeError(std::string_view text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error && error != INVALID_HANDLE_VALUE)
        WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The console's input mode while a password is typed: echo off, the mode
// as it was once typing ends, even when Ctrl+C ends the program (the
// console outlives it, and would show nothing typed after).
class EchoOff {
public:
    EchoOff(HANDLE input, DWORD mode) {
        input_ = input;
        mode_ = mode;
        SetConsoleCtrlHandler(restoreOnSignal, TRUE);
        SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        SetConsoleMode(input_, mode_);
        SetConsoleCtrlHandler(restoreOnSignal, FALSE);
    }

private:
    static BOOL WINAPI restoreOnSignal(DWORD) {
        SetConsoleMode(input_, mode_);
        return FALSE;
    }
    static inline HANDLE input_ = nullptr;
    static inline DWORD mode_ = 0;
};

// One line typed at the console, without its line end; nothing when the
// input ended first.
std::optional<std::wstring> typedLine(HANDLE input) {
    std::wstring line;
    wchar_t buffer[256];
    DWORD got = 0;
    while (ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr) && got > 0) {
        line.append(buffer, got);
        SecureZeroMemory(buffer, sizeof buffer);
        if (const auto end = line.find(L'\n'); end != std::wstring::npos) {
            line.resize(end);
            if (line.ends_with(L'\r')) line.pop_back();
            return line;
        }
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::string typedPassword(HANDLE input, const char* prompt) {
    writeError(prompt);
    std::optional<std::wstring> line = typedLine(input);
    // The line end typed was not echoed either.
    writeError("\n");
    if (!line) throw PasswordInputError("the input ended before a password was typed");
    std::string password = winutil::toUtf8(*line);
    SecureZeroMemory(line->data(), line->size() * sizeof(wchar_t));
    return password;
}

std::string passwordFromConsole(HANDLE input, DWORD mode) {
    const EchoOff echoOff(input, mode);
    std::string password = typedPassword(input, "the broker's password (not shown): ");
    if (password.empty()) throw PasswordInputError("no password was typed");
    std::string again = typedPassword(input, "the same again: ");
    const bool same = again == password;
    bridgeproc::wipe(again);
    if (!same) {
        bridgeproc::wipe(password);
        throw PasswordInputError("the two passwords typed differ");
    }
    return password;
}

// The bytes of the first line of a pipe or file, without its line end;
// nothing when the input ended before a byte came.
std::optional<std::string> firstLine(HANDLE input) {
    std::string line;
    char buffer[256];
    DWORD got = 0;
    bool any = false;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        any = true;
        const std::string_view bytes(buffer, got);
        const auto end = bytes.find('\n');
        line.append(bytes.substr(0, end));
        SecureZeroMemory(buffer, sizeof buffer);
        if (end != std::string_view::npos || line.size() > longestPassword) break;
    }
    if (!any) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    return line;
}

// `bytes` in UTF-8: as they are when they are UTF-8, else read in the ANSI
// code page.
void makeUtf8(std::string& bytes, const Say& warn) {
    const int length = static_cast<int>(bytes.size());
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0) > 0) return;
    warn("the password is not UTF-8; it was read in the ANSI code page (" + std::to_string(GetACP()) + ")");
    const int size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, wide.data(), size);
    bridgeproc::wipe(bytes);
    bytes = winutil::toUtf8(wide);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
}

std::string passwordFromPipe(HANDLE input, const Say& warn) {
    std::optional<std::string> line = firstLine(input);
    if (!line) throw PasswordInputError("standard input ended before a password");
    if (line->empty()) throw PasswordInputError("the first line of standard input is empty: no password was given");
    makeUtf8(*line, warn);
    return std::move(*line);
}

// The password from standard input in UTF-8, without its line end.
std::string readPassword(const Say& warn) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!input || input == INVALID_HANDLE_VALUE) throw PasswordInputError("there is no standard input to read it from");
    DWORD mode = 0;
    std::string password = GetConsoleMode(input, &mode) ? passwordFromConsole(input, mode) : passwordFromPipe(input, warn);
    if (password.size() > longestPassword) {
        bridgeproc::wipe(password);
        throw PasswordInputError("the password is longer than the 65,535 bytes of UTF-8 a broker takes");
    }
    return password;
}

std::string windowsUserName() {
    wchar_t name[257];
    DWORD size = static_cast<DWORD>(std::size(name));
    return GetUserNameW(name, &size) ? winutil::toUtf8(std::wstring_view(name)) : std::string("(unknown)");
}

}  // namespace

bool protectPassword(const std::wstring& fileName, const Say& say) {
    const std::filesystem::path file(fileName);
    // Refused before the password is asked for, so that nothing is typed in
    // vain; writing it refuses an existing file again.
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) {
        say(bridgeproc::pathText(file) + " exists already; nothing was written (remove it first to replace it)");
        return false;
    }
    std::string password;
    try {
        password = readPassword([&](const std::string& line) { say("warning: " + line); });
        bridgeproc::writeProtectedPassword(file, password);
    } catch (const std::exception& failure) {
        bridgeproc::wipe(password);
        say(std::string(failure.what()) + "; nothing was written");
        return false;
    }
    bridgeproc::wipe(password);
    say("wrote " + bridgeproc::pathText(file) + ": the broker's password, protected for the Windows user " +
        windowsUserName() + " on this machine");
    return true;
}

}  // namespace kvos::cli
