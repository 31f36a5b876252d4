// decodeEnvelope over any bytes. A refusal names its reason; what it
// accepts is exactly what encodeEnvelope writes for the envelope read, so
// nothing is read twice, skipped or made up; and a text one byte over the
// reader's limit is refused.
//
// Input: the payload as it comes from the broker.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/envelope.h"
#include "bridge/utf8.h"
#include "invariants.h"

using kvos::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const kvos::bridge::DecodedEnvelope read = kvos::bridge::decodeEnvelope(payload);
    if (!read.envelope) {
        if (read.refusal.empty()) fail("a refused envelope has a reason", "none given");
        return 0;
    }
    if (!read.refusal.empty()) fail("an accepted envelope has no refusal", read.refusal);
    if (kvos::bridge::encodeEnvelope(*read.envelope) != payload)
        fail("an accepted envelope is what its encoding writes", "the encoding differs");
    const std::size_t textBytes = kvos::bridge::utf8Length(read.envelope->text);
    if (textBytes > 0 && kvos::bridge::decodeEnvelope(payload, textBytes - 1).envelope)
        fail("a text over the reader's limit is refused", std::to_string(textBytes) + " bytes accepted");
    return 0;
}
