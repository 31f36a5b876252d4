// The texts the benchmark's processes send each other. The first character
// tells the receiver what to do with a text, the same over the control and
// over the raw windows.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace kvos::bench {

// Sent straight back, unchanged, by the receiver.
constexpr char echoMark = 'E';
// "F<sender>:<number>:": counted by the receiver per sender, in order.
constexpr char floodMark = 'F';
// Only received.
constexpr char plainMark = 'N';

// Raw payloads go out with the dwData of a connection data message.
constexpr unsigned long rawDataType = 10;

inline std::wstring rawTitle(const std::wstring& title) { return title + L".raw"; }

// `head` filled up with 'x' to `length` characters (never cut).
inline std::string padded(std::string head, std::size_t length) {
    if (head.size() < length) head.append(length - head.size(), 'x');
    return head;
}

inline std::string floodText(int sender, long number, std::size_t length) {
    return padded(floodMark + std::to_string(sender) + ':' + std::to_string(number) + ':', length);
}

inline bool parseFloodText(std::string_view text, int& sender, long& number) {
    if (text.empty() || text[0] != floodMark) return false;
    const char* end = text.data() + text.size();
    auto [afterSender, e1] = std::from_chars(text.data() + 1, end, sender);
    if (e1 != std::errc() || afterSender == end || *afterSender != ':') return false;
    auto [afterNumber, e2] = std::from_chars(afterSender + 1, end, number);
    return e2 == std::errc() && afterNumber != end && *afterNumber == ':';
}

}  // namespace kvos::bench
