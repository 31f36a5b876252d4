// The local stand-in for a program on another desk.
//
// When a far program opens a connection to a title exported here, the local
// program needs a window to answer: the bridge makes one titled
// "PROGRAM@DESK" and puts a ProxyEnd over it (farOpen opens the connection
// from it). The local program records that title as its peer's name, so:
//   - the desk makes it unique among stand-ins of programs of one title on
//     several desks, and '@' cannot occur in a desk id, so the part after
//     the last '@' names the desk whatever the program's title holds;
//   - it must hold no '|', which separates the fields of every connection
//     message and would shift them;
//   - it must survive the ANSI code page unchanged, since titles are looked
//     up and carried in that page: a character the page lacks would become
//     "?" and name another window, or none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kvos {

// The stand-in's title, or nothing when the program's title and the desk
// cannot make a usable one (either empty, a '|' or a zero character in it,
// an '@' in the desk, or a character the code page lacks).
std::optional<std::u16string> standInTitle(Platform& platform, std::u16string_view program, std::u16string_view desk);

}  // namespace kvos
