// Widening of byte texts that the core and the layers above it write
// themselves (error descriptions, names of our own): each byte becomes the
// code unit of the same value, as Latin-1 reads it. Text from the wire goes
// through the platform's code page instead.
#pragma once

#include <string>
#include <string_view>

namespace kvos {

inline std::u16string widen(std::string_view bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    // Through unsigned char: a byte from 0x80 is not a negative character.
    for (const char byte : bytes) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    return wide;
}

}  // namespace kvos
