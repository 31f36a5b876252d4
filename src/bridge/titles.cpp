/*
 * Decides which desk ids and window titles a configuration may use, and compares titles ignoring
 * case. Comparison reads both UTF-16 strings one code point at a time and folds as it goes, so no
 * folded copy is built.
 */
#include "bridge/titles.h"

#include <algorithm>

namespace kvos::bridge {

namespace {

bool isDeskIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool between(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Latin Extended-A pairs a capital with the small letter after it; the runs
// from U+0139 and U+0179 start on an odd code point.
char32_t foldLatinExtendedA(char32_t c) {
    if (c == 0x130) return 'i';
    // Its small letter sits back in Latin-1, outside the pairing that the runs below rely on.
    if (c == 0x178) return 0xFF;
    const bool oddRun = between(c, 0x139, 0x148) || between(c, 0x179, 0x17E);
    if (oddRun) return (c % 2 == 1) ? c + 1 : c;
    // 0x138, 0x149 and 0x17F lie outside these runs and stay as they are.
    if (between(c, 0x100, 0x137) || between(c, 0x14A, 0x177)) return (c % 2 == 0) ? c + 1 : c;
    return c;
}

char32_t nextCodePoint(std::u16string_view s, std::size_t& i) {
    const char32_t unit = s[i++];
    // A lone surrogate is returned unchanged, so it matches only the same lone surrogate.
    if (between(unit, 0xD800, 0xDBFF) && i < s.size() && between(s[i], 0xDC00, 0xDFFF))
        return 0x10000 + ((unit - 0xD800) << 10) + (s[i++] - 0xDC00);
    return unit;
}

}  // namespace

bool isDeskId(std::string_view id) {
    return !id.empty() && id.size() <= maxDeskIdLength && std::all_of(id.begin(), id.end(), isDeskIdCharacter);
}

std::string_view titleFault(std::u16string_view title) {
    if (title.empty()) return "a title is not empty";
    if (title.find(u'|') != std::u16string_view::npos) return "a title holds no '|'";
    if (std::any_of(title.begin(), title.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; }))
        return "a title holds no control character";
    // A UTF-16 unit needs at most three UTF-8 bytes: 1365 units give 4095, within 4096, while 1366
    // give 4098.
    if (title.size() * 3 > maxTitleBytes) return "a title is at most 1365 characters";
    return {};
}

char32_t foldCase(char32_t c) {
    if (between(c, 'A', 'Z')) return c + 0x20;
    if (between(c, 0xC0, 0xDE) && c != 0xD7) return c + 0x20;
    if (between(c, 0x100, 0x17F)) return foldLatinExtendedA(c);
    // 0x3A2 has no letter; skipping it keeps it from folding onto final sigma, 0x3C2.
    if (between(c, 0x391, 0x3AB) && c != 0x3A2) return c + 0x20;
    if (between(c, 0x400, 0x40F)) return c + 0x50;
    if (between(c, 0x410, 0x42F)) return c + 0x20;
    if (between(c, 0xFF21, 0xFF3A)) return c + 0x20;
    return c;
}

bool sameTitle(std::u16string_view a, std::u16string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
        if (foldCase(nextCodePoint(a, i)) != foldCase(nextCodePoint(b, j))) return false;
    // A title that is only a prefix of the other leaves units unread and fails here.
    return i == a.size() && j == b.size();
}

}  // namespace kvos::bridge
