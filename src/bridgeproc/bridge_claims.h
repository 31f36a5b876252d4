// What a bridge holds for its life, so that a second bridge of its desk, or
// one given its journal, is refused at its start instead of pushing the
// first off the broker and writing the same journal beside it:
//   - its desk id, one per desktop session (a named mutex in the session's
//     namespace: the processes of one desktop see it, and it goes with the
//     process however that ends);
//   - its journal folder (the file "lock" in it, opened unshared and locked,
//     which also keeps out a process of another window server, of another
//     Wine prefix or over a network share).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "winutil/resource.h"

namespace kvos::bridgeproc {

// Another bridge holds the desk id or the folder; the text says which.
struct ClaimRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DeskIdClaim {
public:
    // Throws ClaimRefused, or std::runtime_error when the session refuses
    // the mutex.
    explicit DeskIdClaim(const std::string& deskId);

private:
    winutil::unique_handle mutex_;
};

class FolderLock {
public:
    // Makes the folder when there is none. Throws ClaimRefused, or
    // std::runtime_error when the lock file cannot be made.
    explicit FolderLock(const std::filesystem::path& folder);

private:
    winutil::unique_handle file_;
};

}  // namespace kvos::bridgeproc
