// What a received WM_COPYDATA carries for us, read the one way every window
// of ours reads it: the message type in dwData, the text in the payload's
// ANSI bytes up to their first zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

namespace kvos {

constexpr std::uint32_t WM_NCDESTROY_MESSAGE = 0x82;

// A type that no single byte can carry is never a message of ours.
inline bool carriesMessageType(const CopyDataView& copyData) { return copyData.dwData <= 255; }

// The payload up to its first zero byte; a payload without one is taken whole.
inline std::string_view copyDataText(const CopyDataView& copyData) {
    if (copyData.cbData == 0 || copyData.lpData == nullptr) return {};
    const auto* bytes = static_cast<const char*>(copyData.lpData);
    const auto* zero = static_cast<const char*>(std::memchr(bytes, 0, copyData.cbData));
    return {bytes, zero ? static_cast<std::size_t>(zero - bytes) : copyData.cbData};
}

}  // namespace kvos
