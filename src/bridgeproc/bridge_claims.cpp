#include "bridgeproc/bridge_claims.h"

#include "winutil/windows_headers.h"

namespace kvos::bridgeproc {

namespace {

std::string errorText(DWORD error) { return "error " + std::to_string(error); }

}  // namespace

DeskIdClaim::DeskIdClaim(const std::string& deskId) {
    // Desk ids are letters, digits, '-' and '_': a name as it stands.
    const std::wstring name = L"Local\\kvos.bridge.desk." + std::wstring(deskId.begin(), deskId.end());
    mutex_.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
    const DWORD error = GetLastError();
    if (!mutex_) throw std::runtime_error("cannot claim desk id " + deskId + " on this desktop: " + errorText(error));
    if (error == ERROR_ALREADY_EXISTS)
        throw ClaimRefused("another bridge of desk " + deskId + " runs on this desktop already");
}

FolderLock::FolderLock(const std::filesystem::path& folder) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    const auto inUse = [&] { return ClaimRefused("the journal folder " + folder.string() + " is in use by another bridge"); };
    // Unshared, a second open on this desktop fails at once; the byte lock
    // is what a process of another window server sees.
    file_.reset(CreateFileW((folder / L"lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) throw inUse();
        throw std::runtime_error("cannot lock the journal folder " + folder.string() + ": " + errorText(error));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION) throw inUse();
        throw std::runtime_error("cannot lock the journal folder " + folder.string() + ": " + errorText(error));
    }
}

}  // namespace kvos::bridgeproc
