// clsMsg::Decode of any type and any text. It may refuse a text only with
// the two errors it documents, Error 6 only for a number outside the signed
// 32-bit range; what it accepts it reads again the same way from its own
// encoding.
//
// Input: the type (4 bytes, little-endian), a flags byte (bit 0: the text is
// UTF-16LE code units, otherwise each byte is one code unit), the text.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "invariants.h"
#include "message/clsMsg.h"
#include "platform/error.h"

namespace {

using kvos::clsMsg;
using kvos::fuzz::fail;

std::u16string codeUnits(std::string_view bytes, bool utf16) {
    std::u16string text;
    if (!utf16) {
        for (const char byte : bytes) text.push_back(static_cast<std::uint8_t>(byte));
        return text;
    }
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    return text;
}

// The message as its sender wrote it: local and remote exchanged back.
clsMsg sendersView(const clsMsg& received) {
    clsMsg sent = received;
    sent.LocalName = received.RemoteName;
    sent.LocalHwnd = received.RemoteHwnd;
    sent.LocalConId = received.RemoteConId;
    sent.RemoteName = received.LocalName;
    sent.RemoteHwnd = received.LocalHwnd;
    sent.RemoteConId = received.LocalConId;
    return sent;
}

bool sameRecord(const clsMsg& a, const clsMsg& b) {
    return a.LocalName == b.LocalName && a.LocalHwnd == b.LocalHwnd && a.LocalConId == b.LocalConId &&
           a.RemoteName == b.RemoteName && a.RemoteHwnd == b.RemoteHwnd && a.RemoteConId == b.RemoteConId &&
           a.DataType == b.DataType && a.data == b.data;
}

// The numeric fields (the 2nd, 3rd, 5th and 6th of seven) as the C library
// reads them, as long as each is made of digits, signs, points, exponent
// letters and blanks only: the C library reads more forms than the wire has.
std::optional<std::array<long double, 4>> plainNumbers(std::u16string_view text) {
    std::array<std::u16string_view, 6> fields;
    for (auto& field : fields) {
        const std::size_t separator = text.find(u'|');
        if (separator == std::u16string_view::npos) return std::nullopt;
        field = text.substr(0, separator);
        text.remove_prefix(separator + 1);
    }
    std::array<long double, 4> numbers{};
    const int numeric[] = {1, 2, 4, 5};
    for (int n = 0; n < 4; ++n) {
        std::string ascii;
        for (const char16_t c : fields[static_cast<std::size_t>(numeric[n])]) {
            if (c == 0 || c > 127 || std::string_view("0123456789+-.eE \t\n\r").find(static_cast<char>(c)) == std::string_view::npos)
                return std::nullopt;
            ascii += static_cast<char>(c);
        }
        numbers[static_cast<std::size_t>(n)] = std::strtold(ascii.c_str(), nullptr);
    }
    return numbers;
}

// Well inside the signed 32-bit range, whichever way a half rounds.
bool clearlyInRange(long double value) { return value >= -2147483647.0L && value <= 2147483646.0L; }

void checkNumbers(const clsMsg& received, bool accepted, bool overflowed, std::u16string_view text) {
    const auto numbers = plainNumbers(text);
    if (!numbers) return;
    if (overflowed) {
        for (const long double value : *numbers)
            if (!clearlyInRange(value)) return;
        fail("Decode refuses with Error 6 only a number outside the signed 32-bit range",
             "every numeric field is within it");
    }
    if (!accepted) return;
    const std::int32_t decoded[] = {received.RemoteHwnd, received.RemoteConId, received.LocalHwnd, received.LocalConId};
    for (std::size_t n = 0; n < 4; ++n)
        if (std::fabs(static_cast<long double>(decoded[n]) - (*numbers)[n]) > 1.0L)
            fail("Decode reads a number's value", "field " + std::to_string(n) + " read as " + std::to_string(decoded[n]));
}

// Returns false when Decode refused the text with a documented error.
bool decodeOrRefuse(clsMsg& msg, std::int32_t type, const std::u16string& text, bool* overflowed = nullptr) {
    try {
        msg.Decode(type, text);
        return true;
    } catch (const kvos::Error& refused) {
        if (refused.number() != kvos::errInvalidArgument && refused.number() != kvos::errOverflow)
            fail("Decode refuses only with Error 5 or 6", "Error " + std::to_string(refused.number()));
        if (overflowed) *overflowed = refused.number() == kvos::errOverflow;
        return false;
    } catch (const std::exception& other) {
        fail("Decode refuses only with Error 5 or 6", other.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvos::fuzz::FuzzInput input(data, size);
    const auto type = static_cast<std::int32_t>(input.little<std::uint32_t>());
    const bool utf16 = (input.u8() & 1) != 0;
    const std::u16string text = codeUnits(input.rest(), utf16);

    clsMsg received;
    bool overflowed = false;
    const bool accepted = decodeOrRefuse(received, type, text, &overflowed);
    if (type != kvos::msgUnitData) checkNumbers(received, accepted, overflowed, text);
    if (!accepted) return 0;
    if (received.DataType != type) fail("Decode keeps the type", std::to_string(received.DataType));
    if (type == kvos::msgUnitData && received.data != text) fail("unit data is the text alone", "data differs");

    const std::u16string again = sendersView(received).Encode();
    clsMsg reread;
    if (!decodeOrRefuse(reread, type, again)) fail("Decode reads its own encoding", "refused");
    if (!sameRecord(received, reread)) fail("Decode reads its own encoding", "fields differ");
    return 0;
}
