/*
 * Converts between UTF-16 and UTF-8 one code point at a time, leniently outwards and strictly
 * inwards. Towards UTF-8, a lone surrogate is replaced and conversion goes on; from UTF-8, the
 * first malformed sequence ends the reading and no partial text is returned.
 */
#include "bridge/utf8.h"

#include <cstdint>

namespace kvos::bridge {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char32_t nextCodePoint(std::u16string_view text, std::size_t& i) {
    const char32_t unit = text[i++];
    // A pair consumes two units: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (isHighSurrogate(unit) && i < text.size() && isLowSurrogate(text[i]))
        return 0x10000 + ((unit - 0xD800) << 10) + (text[i++] - 0xDC00);
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) return replacementCharacter;
    return unit;
}

void appendCodePoint(std::string& bytes, char32_t c) {
    auto byte = [&bytes](char32_t value) { bytes.push_back(static_cast<char>(value)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        // The shift binds tighter than the or: U+00E9 becomes C3 A9.
        byte(0xC0 | c >> 6);
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | c >> 12);
        byte(0x80 | (c >> 6 & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | c >> 18);
        byte(0x80 | (c >> 12 & 0x3F));
        byte(0x80 | (c >> 6 & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::u16string& text, char32_t c) {
    if (c < 0x10000) {
        text.push_back(static_cast<char16_t>(c));
        return;
    }
    // What remains fits 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, giving D83D DE00.
    c -= 0x10000;
    text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// The lead byte's sequence length and the smallest value that length may
// carry (anything less is overlong); 0 for a byte that cannot lead.
struct Lead {
    int length;
    char32_t bits;
    char32_t least;
};

Lead readLead(std::uint8_t byte) {
    if (byte < 0x80) return {1, byte, 0};
    if ((byte & 0xE0) == 0xC0) return {2, byte & 0x1Fu, 0x80};
    if ((byte & 0xF0) == 0xE0) return {3, byte & 0x0Fu, 0x800};
    if ((byte & 0xF8) == 0xF0) return {4, byte & 0x07u, 0x10000};
    // Continuation bytes, 80 to BF, and F8 upwards end here. F5 to F7 do get a length, but their
    // values exceed U+10FFFF and fromUtf8 refuses them.
    return {0, 0, 0};
}

}  // namespace

void appendUtf8(std::string& bytes, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size();) appendCodePoint(bytes, nextCodePoint(text, i));
}

std::size_t utf8Length(std::u16string_view text) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = nextCodePoint(text, i);
        // These bounds must match appendCodePoint's, or the length would differ from what
        // appendUtf8 writes.
        length += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return length;
}

std::string toUtf8(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    appendUtf8(bytes, text);
    return bytes;
}

std::optional<std::u16string> fromUtf8(std::string_view bytes, std::size_t* badAt) {
    std::u16string text;
    // Enough for any input, since a sequence never yields more units than it has bytes: four bytes
    // make two units.
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Lead lead = readLead(static_cast<std::uint8_t>(bytes[i]));
        char32_t c = lead.bits;
        // Checking the whole length first keeps the loop below from reading past the end.
        bool valid = lead.length > 0 && i + static_cast<std::size_t>(lead.length) <= bytes.size();
        for (int k = 1; valid && k < lead.length; ++k) {
            const auto next = static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3Fu);
        }
        // C0 80 decodes to 0, below the least 0x80 for two bytes, and ED A0 80 to the surrogate
        // D800; both are refused.
        valid = valid && c >= lead.least && c <= 0x10FFFF && !isHighSurrogate(c) && !isLowSurrogate(c);
        if (!valid) {
            // i still marks the lead byte, so a bad continuation byte is reported at the start of
            // its sequence.
            if (badAt) *badAt = i;
            return std::nullopt;
        }
        appendUtf16(text, c);
        i += static_cast<std::size_t>(lead.length);
    }
    return text;
}

}  // namespace kvos::bridge
