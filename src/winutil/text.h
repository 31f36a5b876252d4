// Text across the Windows boundary: BSTRs, wide strings and UTF-8. A wide
// string is UTF-16 on Windows, the same code units as the core's
// std::u16string. Byte texts of our own widen through kvos::widen.
#pragma once

#include <climits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "winutil/resource.h"

namespace kvos::winutil {

static_assert(sizeof(OLECHAR) == sizeof(char16_t) && sizeof(wchar_t) == sizeof(char16_t));

inline std::u16string_view textOf(BSTR text) noexcept {
    if (!text) return {};
    return {reinterpret_cast<const char16_t*>(text), SysStringLen(text)};
}

// A new BSTR holding the text; throws std::bad_alloc when there is no room.
inline BSTR allocBstr(std::u16string_view text) {
    if (text.size() > UINT_MAX / sizeof(OLECHAR)) throw std::bad_alloc();
    BSTR result = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
    if (!result) throw std::bad_alloc();
    return result;
}
inline unique_bstr makeBstr(std::u16string_view text) { return unique_bstr(allocBstr(text)); }

// Replaces an [in, out] BSTR with new text, freeing the old one.
inline void replaceBstr(BSTR& slot, std::u16string_view text) {
    BSTR replacement = allocBstr(text);
    SysFreeString(std::exchange(slot, replacement));
}

inline std::u16string utf16(std::wstring_view text) { return {text.begin(), text.end()}; }
inline std::wstring_view wideView(std::u16string_view text) noexcept {
    return {reinterpret_cast<const wchar_t*>(text.data()), text.size()};
}

inline std::string toUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    return bytes;
}
inline std::string toUtf8(std::u16string_view text) { return toUtf8(wideView(text)); }

inline std::u16string fromUtf8(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(text.data()), length);
    return text;
}

}  // namespace kvos::winutil
