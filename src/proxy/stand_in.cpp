/*
 * Builds the title in steps: both parts are checked, joined, then tested against the code page,
 * and a failure yields no title.
 */
#include "proxy/stand_in.h"

namespace kvos {

namespace {

constexpr char16_t deskSeparator = u'@';
constexpr char16_t fieldSeparator = u'|';

bool fitsAField(std::u16string_view text) {
    return !text.empty() && text.find(fieldSeparator) == std::u16string_view::npos &&
           text.find(u'\0') == std::u16string_view::npos;
}

}  // namespace

std::optional<std::u16string> standInTitle(Platform& platform, std::u16string_view program, std::u16string_view desk) {
    // A program may hold '@': "A@B" on desk "C" gives "A@B@C".
    if (!fitsAField(program) || !fitsAField(desk) || desk.find(deskSeparator) != std::u16string_view::npos)
        return std::nullopt;
    std::u16string title(program);
    title += deskSeparator;
    title += desk;
    // A substituted "?" differs from the original character; a genuine "?" compares equal and
    // passes.
    if (platform.fromAnsi(platform.toAnsi(title)) != title) return std::nullopt;
    return title;
}

}  // namespace kvos
