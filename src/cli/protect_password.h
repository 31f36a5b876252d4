// `kvos protect-password FILE`: the broker's password, protected for this
// Windows user on this machine (bridgeproc/password_file.h), written to a
// new FILE for a bridge to read. The password comes from standard input: at
// a console it is asked for twice and not echoed; from a pipe or a file it
// is the first line. It is never shown, and held in memory no longer than
// the protection takes.
#pragma once

#include <functional>
#include <string>

namespace kvos::cli {

// Says one line of what was done or why nothing was.
using Say = std::function<void(const std::string&)>;

// True once FILE is written. Nothing is written when FILE exists (it may
// be the password a bridge uses, which cannot be read back to see what it
// was), when the input gives no password or an empty one, when the two
// typings differ, or when Windows cannot protect or write it.
bool protectPassword(const std::wstring& file, const Say& say);

}  // namespace kvos::cli
