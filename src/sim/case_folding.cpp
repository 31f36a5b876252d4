/*
 * Compares UTF-16 strings for equality ignoring case. The comparison walks both strings one code
 * point at a time, folds each with towlower_l under a C.UTF-8 locale of its own, and stops at the
 * first difference.
 */
#include "sim/case_folding.h"

#include <wctype.h>

#include <cerrno>
#include <system_error>

namespace kvos::sim::detail {

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// An unpaired surrogate stands for itself.
char32_t nextCodePoint(std::u16string_view s, std::size_t& i) {
    char16_t unit = s[i++];
    if (isHighSurrogate(unit) && i < s.size() && isLowSurrogate(s[i])) {
        char16_t low = s[i++];
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

}  // namespace

CaseFolder::CaseFolder() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_ == static_cast<locale_t>(nullptr))
        throw std::system_error(errno, std::generic_category(), "newlocale C.UTF-8");
}

CaseFolder::~CaseFolder() { freelocale(locale_); }

bool CaseFolder::equal(std::u16string_view a, std::u16string_view b) const {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
    }
    // Both strings must be used up: "abc" against "abcd" leaves j at 3 of 4, so they differ.
    return i == a.size() && j == b.size();
}

char32_t CaseFolder::fold(char32_t c) const {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale_));
}

}  // namespace kvos::sim::detail
