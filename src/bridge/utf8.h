// UTF-8, the broker's text, to and from the core's UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvos::bridge {

// A lone surrogate becomes U+FFFD, so any UTF-16 text has a UTF-8 form.
std::string toUtf8(std::u16string_view text);
void appendUtf8(std::string& bytes, std::u16string_view text);
std::size_t utf8Length(std::u16string_view text);

// Strict reading: an overlong form, an encoded surrogate, a value past
// U+10FFFF or a sequence cut short is refused (nullopt), with the offset of
// the first bad byte in `badAt` when given.
std::optional<std::u16string> fromUtf8(std::string_view bytes, std::size_t* badAt = nullptr);

}  // namespace kvos::bridge
