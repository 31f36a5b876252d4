// The record of one message between two controls and its text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "message/message_types.h"

namespace kvos {

class clsMsg {
public:
    std::u16string LocalName;
    std::int32_t LocalHwnd = 0;
    std::int32_t LocalConId = 0;
    std::u16string RemoteName;
    std::int32_t RemoteHwnd = 0;
    std::int32_t RemoteConId = 0;
    std::int32_t DataType = msgUnitData;
    std::u16string data;

    // The sender's view as text: `data` alone for unit data, otherwise the
    // seven fields joined by "|".
    std::u16string Encode() const;
    // The same into `text`, replacing what it held (and reusing its room).
    void EncodeInto(std::u16string& text) const;

    // Sets the record from a received type and text, read from the receiver's
    // side (the sender's local fields become this record's remote fields).
    // Throws Error 5 for fewer than six separators, Error 6 for a number
    // outside the signed 32-bit range; fields read before the failing one keep
    // their new values.
    void Decode(std::int32_t msgDataType, std::u16string_view msgData);
};

// Reads the numeric beginning of a field: leading blanks, sign, digits,
// fraction and exponent; rounds half to even. 0 for a field that does not
// begin with a number. Throws Error 6 outside the signed 32-bit range.
std::int32_t readNumericField(std::u16string_view field);

// Plain decimal: "-" for negatives, no leading zeros.
std::u16string decimal(std::int64_t value);
void appendDecimal(std::u16string& text, std::int64_t value);

}  // namespace kvos
