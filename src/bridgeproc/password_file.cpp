/*
 * Keeps a password on disk as DPAPI ciphertext and gives it back. Writing protects the bytes first
 * and creates the file afterwards, so a failed protection leaves no file behind, and a failed
 * write removes the file it began. Reading loads the whole file and unprotects it in memory. The
 * buffers Windows allocates on either path belong to a CryptBlob, which wipes them; the string
 * handed back by the read is a separate plain copy that the caller has to wipe.
 */
#include "bridgeproc/password_file.h"

#include <fstream>
#include <iterator>

#include "winutil/resource.h"
#include "winutil/text.h"
#include "winutil/windows_headers.h"

#include <wincrypt.h>

namespace kvos::bridgeproc {

namespace {

// What the file says of itself to whoever inspects the protected bytes; it
// is stored in the clear.
constexpr wchar_t description[] = L"kvos broker password";

// The bytes CryptProtectData or CryptUnprotectData gave: wiped and freed when
// the owner goes.
class CryptBlob {
public:
    CryptBlob() = default;
    // A copy would hold the same pointer, and both destructors would wipe and free it.
    CryptBlob(const CryptBlob&) = delete;
    CryptBlob& operator=(const CryptBlob&) = delete;
    ~CryptBlob() {
        if (!blob_.pbData) return;
        // The wipe must come before the free, while the memory is still ours. SecureZeroMemory is
        // used because a plain memset just before a free may be optimised away.
        SecureZeroMemory(blob_.pbData, blob_.cbData);
        LocalFree(blob_.pbData);
    }
    // To be filled once: a second call writing here would drop the first buffer neither wiped nor
    // freed.
    DATA_BLOB* put() { return &blob_; }
    // The view points into the blob's own buffer and must not outlive it.
    std::string_view bytes() const { return {reinterpret_cast<const char*>(blob_.pbData), blob_.cbData}; }

private:
    DATA_BLOB blob_{};
};

// A view for the calls, which take the input through a non-const pointer
// but do not write it.
DATA_BLOB blobOf(std::string_view bytes) {
    // Nothing is copied, so the viewed bytes must stay alive and unchanged until the call that
    // takes the blob has returned.
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// "Access denied. (error 5)"
std::string systemText(DWORD error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast of &text; LocalFree releases it. IGNORE_INSERTS leaves
    // placeholders such as %1 as they stand, since no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    if (text) LocalFree(text);
    // System messages end in a line break, which would split the report before the error code.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    const std::string code = "error " + std::to_string(error);
    return message.empty() ? code : winutil::toUtf8(message) + " (" + code + ")";
}

// CREATE_NEW makes the test for an existing file and the creation one step, so no other program
// can slip a file in between. The share mode of 0 keeps others from opening the file while it is
// being written.
winutil::unique_handle createNew(const std::filesystem::path& file) {
    winutil::unique_handle handle(
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle) return handle;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        throw PasswordFileExists(pathText(file) + " exists already; nothing was written");
    throw PasswordFileError("cannot create " + pathText(file) + ": " + systemText(error));
}

}  // namespace

void writeProtectedPassword(const std::filesystem::path& file, std::string_view password) {
    DATA_BLOB in = blobOf(password);
    CryptBlob out;
    // UI_FORBIDDEN makes the call fail where it would otherwise have to show a prompt.
    if (!CryptProtectData(&in, description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.put()))
        throw PasswordFileError("cannot protect the password for this Windows user: " + systemText(GetLastError()));
    winutil::unique_handle handle = createNew(file);
    const std::string_view bytes = out.bytes();
    DWORD written = 0;
    // Success needs all three: the call succeeded, the count covers the whole blob, and the flush
    // put it on the disk.
    if (WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(handle.get()))
        return;
    // Taken before the clean-up calls below, which can overwrite the thread's last error.
    const DWORD error = GetLastError();
    // The file was opened without sharing, so it cannot be deleted until this handle is closed.
    handle.reset();
    // Half a file would be taken for a password the bridge cannot read.
    DeleteFileW(file.c_str());
    throw PasswordFileError("cannot write " + pathText(file) + ": " + systemText(error));
}

std::string readProtectedPassword(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw PasswordFileError("cannot read the password file " + pathText(file));
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    DATA_BLOB in = blobOf(bytes);
    CryptBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.put()))
        throw PasswordFileError("the password file " + pathText(file) +
                                " is not protected for this Windows user on this machine: another user or another "
                                "machine made it, or it is not a protected file at all; make it again with "
                                "`kvos protect-password FILE`, as the user who runs the bridge, on this machine");
    return std::string(out.bytes());
}

void wipe(std::string& secret) {
    // clear() only sets the length to zero and leaves the characters in the buffer, so they are
    // overwritten first.
    if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size());
    secret.clear();
}

std::string pathText(const std::filesystem::path& file) { return winutil::toUtf8(file.wstring()); }

}  // namespace kvos::bridgeproc
