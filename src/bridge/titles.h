// The names the bridge is configured with: desk ids, which go into topics,
// and window titles, which never do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvos::bridge {

// A desk id is 1 to 64 letters, digits, '-' or '_' (ASCII): safe in every
// broker's topics and user names, and in the ACL's %u patterns.
constexpr std::size_t maxDeskIdLength = 64;
bool isDeskId(std::string_view id);

// A title's UTF-8 form is at most this long on the broker.
constexpr std::size_t maxTitleBytes = 4096;

// Why a title cannot be configured, or empty when it can: not empty, no '|'
// (the wire's field separator) and no control character.
std::string_view titleFault(std::u16string_view title);

// Titles match ignoring case, as window titles do. Folds ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and the full-width forms; other letters
// compare as they are.
char32_t foldCase(char32_t c);
bool sameTitle(std::u16string_view a, std::u16string_view b);

}  // namespace kvos::bridge
