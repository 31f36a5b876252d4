#include "message/clsMsg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <string>

#include "platform/error.h"

namespace kvos {

namespace {

constexpr char16_t fieldSeparator = u'|';
constexpr int fieldCount = 7;

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Copies the longest prefix of `field` (after blanks) that reads as a decimal
// number into `out` as ASCII; false when the field has no digits to read.
bool numericBeginning(std::u16string_view field, std::string& out) {
    std::size_t i = 0;
    while (i < field.size() && isBlank(field[i])) ++i;
    if (i < field.size() && field[i] == u'-') out += '-';
    if (i < field.size() && (field[i] == u'-' || field[i] == u'+')) ++i;
    bool digits = false;
    while (i < field.size() && isDigit(field[i])) out += static_cast<char>(field[i++]), digits = true;
    if (i < field.size() && field[i] == u'.') {
        out += '.';
        ++i;
        while (i < field.size() && isDigit(field[i])) out += static_cast<char>(field[i++]), digits = true;
    }
    if (!digits) return false;
    if (i < field.size() && (field[i] == u'e' || field[i] == u'E')) {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (j < field.size() && (field[j] == u'-' || field[j] == u'+')) exponent += static_cast<char>(field[j++]);
        if (j < field.size() && isDigit(field[j])) {
            while (j < field.size() && isDigit(field[j])) exponent += static_cast<char>(field[j++]);
            out += exponent;
        }
    }
    return true;
}

// Positions (counted from 1) of the first six separators, with the entry
// after the last one found replaced by length + 1; entries not reached stay 0.
std::array<std::int64_t, fieldCount + 1> separatorTable(std::u16string_view text) {
    std::array<std::int64_t, fieldCount + 1> entry{};
    std::size_t last = 0;
    for (std::size_t n = 1; n <= fieldCount; ++n) {
        const auto found = text.find(fieldSeparator, static_cast<std::size_t>(entry[n - 1]));
        entry[n] = found == std::u16string_view::npos ? 0 : static_cast<std::int64_t>(found) + 1;
        last = n;
        if (entry[n] == 0) break;
    }
    entry[last] = static_cast<std::int64_t>(text.size()) + 1;
    return entry;
}

// For a number too large or too small for a double, written as
// numericBeginning writes it: whether its magnitude is below one, from the
// place of its first significant digit and its exponent, not from its text.
bool magnitudeBelowOne(std::string_view number) {
    std::size_t i = number.starts_with('-') ? 1 : 0;
    std::int64_t digitsBeforePoint = 0;  // counted from the first significant digit
    std::int64_t zerosAfterPoint = 0;    // before the first significant digit
    bool significant = false;
    for (; i < number.size() && number[i] != '.' && number[i] != 'e'; ++i) {
        significant = significant || number[i] != '0';
        if (significant) ++digitsBeforePoint;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && number[i] != 'e'; ++i) {
            if (significant) continue;
            if (number[i] != '0') significant = true;
            else ++zerosAfterPoint;
        }
    }
    std::int64_t exponent = 0;
    if (i < number.size() && number[i] == 'e') {
        const bool negative = i + 1 < number.size() && number[i + 1] == '-';
        for (++i; i < number.size(); ++i) {
            if (number[i] == '-' || number[i] == '+') continue;
            // Saturates far beyond any double's range.
            exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    // The value is d.ddd x 10^(order - 1).
    const std::int64_t order = (digitsBeforePoint > 0 ? digitsBeforePoint : -zerosAfterPoint) + exponent;
    return order <= 0;
}

}  // namespace

std::u16string decimal(std::int64_t value) {
    std::u16string text;
    appendDecimal(text, value);
    return text;
}

void appendDecimal(std::u16string& text, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    text.append(digits, end);
}

std::int32_t readNumericField(std::u16string_view field) {
    std::string ascii;
    if (!numericBeginning(field, ascii)) return 0;
    double value = 0;
    // Locale-independent: the decimal point is always ".".
    if (std::from_chars(ascii.data(), ascii.data() + ascii.size(), value).ec == std::errc::result_out_of_range) {
        // Too small for a double reads as 0; too large is an overflow.
        if (!magnitudeBelowOne(ascii)) throw Error::overflow();
        value = 0;
    }
    const double rounded = std::nearbyint(value);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) throw Error::overflow();
    return static_cast<std::int32_t>(rounded);
}

std::u16string clsMsg::Encode() const {
    std::u16string text;
    EncodeInto(text);
    return text;
}

void clsMsg::EncodeInto(std::u16string& text) const {
    text.clear();
    if (DataType == msgUnitData) {
        text = data;
        return;
    }
    text.reserve(LocalName.size() + RemoteName.size() + data.size() + 6 * 12);
    const auto appendEndpoint = [&text](const std::u16string& name, std::int32_t hwnd, std::int32_t conId) {
        text += name;
        text += fieldSeparator;
        appendDecimal(text, hwnd);
        text += fieldSeparator;
        appendDecimal(text, conId);
        text += fieldSeparator;
    };
    appendEndpoint(LocalName, LocalHwnd, LocalConId);
    appendEndpoint(RemoteName, RemoteHwnd, RemoteConId);
    text += data;
}

void clsMsg::Decode(std::int32_t msgDataType, std::u16string_view msgData) {
    DataType = msgDataType;
    if (msgDataType == msgUnitData) {
        data = std::u16string(msgData);
        return;
    }
    const auto entry = separatorTable(msgData);
    for (int k = 0; k < fieldCount; ++k) {
        const std::int64_t length = entry[k + 1] - entry[k] - 1;
        if (length < 0) throw Error::invalidArgument();
        const auto field = msgData.substr(static_cast<std::size_t>(entry[k]), static_cast<std::size_t>(length));
        switch (k) {
            case 0: RemoteName = std::u16string(field); break;
            case 1: RemoteHwnd = readNumericField(field); break;
            case 2: RemoteConId = readNumericField(field); break;
            case 3: LocalName = std::u16string(field); break;
            case 4: LocalHwnd = readNumericField(field); break;
            case 5: LocalConId = readNumericField(field); break;
            case 6: data = std::u16string(field); break;
        }
    }
}

}  // namespace kvos
