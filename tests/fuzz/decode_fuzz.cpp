// clsMsg::Decode of any type and any text. It may refuse a text only with
// the two errors it documents; what it accepts it reads again the same way
// from its own encoding.
//
// Input: the type (4 bytes, little-endian), a flags byte (bit 0: the text is
// UTF-16LE code units, otherwise each byte is one code unit), the text.

#include <cstddef>
#include <cstdint>
#include <string>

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

// Returns false when Decode refused the text with a documented error.
bool decodeOrRefuse(clsMsg& msg, std::int32_t type, const std::u16string& text) {
    try {
        msg.Decode(type, text);
        return true;
    } catch (const kvos::Error& refused) {
        if (refused.number() != kvos::errInvalidArgument && refused.number() != kvos::errOverflow)
            fail("Decode refuses only with Error 5 or 6", "Error " + std::to_string(refused.number()));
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
    if (!decodeOrRefuse(received, type, text)) return 0;
    if (received.DataType != type) fail("Decode keeps the type", std::to_string(received.DataType));
    if (type == kvos::msgUnitData && received.data != text) fail("unit data is the text alone", "data differs");

    const std::u16string again = sendersView(received).Encode();
    clsMsg reread;
    if (!decodeOrRefuse(reread, type, again)) fail("Decode reads its own encoding", "refused");
    if (!sameRecord(received, reread)) fail("Decode reads its own encoding", "fields differ");
    return 0;
}
