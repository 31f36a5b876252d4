// Script hosts: runs a VBScript test with the console script host of this
// program's own architecture, so that it loads the control built with it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "component_test_support.h"

using namespace kvos::comtest;

namespace {

struct ScriptRun {
    DWORD exitCode = 0;
    std::string output;
};

ScriptRun runScript(const std::wstring& script) {
    ScriptRun run;
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(system) + L"\\cscript.exe\" //nologo \"" + script + L"\"";

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe";
        return run;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        ADD_FAILURE() << "cannot start " << narrow(command);
        return run;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return run;
}

// Wine's script host opens its script for itself alone and, when another
// process has the file open at that moment (the same test run beside itself,
// or anything reading the sources), gives up without a word and exits 0.
// Each run reads a copy that no one else opens.
class PrivateCopy {
public:
    explicit PrivateCopy(const std::wstring& source) {
        static std::atomic<int> copies{0};
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp) + L"kvos-script-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++copies) + L".vbs";
        if (!CopyFileW(source.c_str(), path_.c_str(), FALSE)) ADD_FAILURE() << "cannot copy " << narrow(source);
    }
    ~PrivateCopy() { DeleteFileW(path_.c_str()); }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// A script prints one line per failed check and a closing count, and exits
// with the number of failures.
void expectScriptPasses(const wchar_t* name) {
    const PrivateCopy script(vbsPath(name));
    const ScriptRun run = runScript(script.path());
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find(" passed, 0 failed"), std::string::npos) << run.output;
}

TEST(VBScript, ClsMsgLateBound) { expectScriptPasses(L"clsMsg_test.vbs"); }

TEST(VBScript, ControlLateBoundWithPlainVariables) { expectScriptPasses(L"uctrlKVOS_test.vbs"); }

}  // namespace
