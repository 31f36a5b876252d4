// The broker's password protected for the Windows user who runs the bridge:
// a file of the bytes CryptProtectData gives for the password's UTF-8, for
// the current user, with no extra entropy and no prompt. Only that user on
// that machine can read it back. `kvos protect-password` writes it; the
// bridge reads it at start (password_protection = dpapi).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kvos::bridgeproc {

// Why a protected password file could not be made or read; the text names
// the file, never the password.
struct PasswordFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The file to be made exists already: nothing was written.
struct PasswordFileExists : PasswordFileError {
    using PasswordFileError::PasswordFileError;
};

// Writes `file` anew with `password` protected for this user. An existing
// file is never replaced: it may be the password a bridge uses, which
// cannot be read back to see what it was.
void writeProtectedPassword(const std::filesystem::path& file, std::string_view password);

// The password in `file`, as its UTF-8 was protected.
std::string readProtectedPassword(const std::filesystem::path& file);

// Overwrites the bytes of a secret before it is let go.
void wipe(std::string& secret);

// "C:\kvos\broker-password.bin" in UTF-8, as the bridge's lines are.
std::string pathText(const std::filesystem::path& file);

}  // namespace kvos::bridgeproc
