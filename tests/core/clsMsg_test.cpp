// The message record: its text form, reading it back on the other side, and
// the numeric field reader.

#include "message/clsMsg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "connection/clsConnection.h"
#include "error_number.h"
#include "platform/error.h"

using namespace std::string_literals;
using kvos::clsMsg;

using kvos::testing::errorNumberOf;

namespace {

// Checks how a message record becomes text and how the receiving side reads it back. Encode writes
// the local side, the remote side and the data, joined by "|", while unit data goes out as bare
// text. Decode takes the type separately, since the text does not carry it, and stores the
// sender's local fields as its own remote ones. It assigns fields from left to right, so a failure
// leaves a partly updated record; the tests start from a record of old values to see exactly how
// far it got. Numeric fields go through readNumericField, tested on its own near the end.
std::string show(std::u16string_view text) { return testing::PrintToString(std::u16string(text)); }

// A record whose every field holds a value no decode below produces, so that
// a field left alone is told apart from one assigned.
clsMsg oldRecord() {
    clsMsg msg;
    msg.RemoteName = u"oldRemote";
    msg.RemoteHwnd = -101;
    msg.RemoteConId = -102;
    msg.LocalName = u"oldLocal";
    msg.LocalHwnd = -104;
    msg.LocalConId = -105;
    msg.DataType = 99;
    msg.data = u"oldData";
    return msg;
}

// Compares one field at a time so that a failure names the field. A field added to the message
// needs a line here and a value in oldRecord.
void expectSameFields(const clsMsg& actual, const clsMsg& expected) {
    EXPECT_EQ(actual.RemoteName, expected.RemoteName);
    EXPECT_EQ(actual.RemoteHwnd, expected.RemoteHwnd);
    EXPECT_EQ(actual.RemoteConId, expected.RemoteConId);
    EXPECT_EQ(actual.LocalName, expected.LocalName);
    EXPECT_EQ(actual.LocalHwnd, expected.LocalHwnd);
    EXPECT_EQ(actual.LocalConId, expected.LocalConId);
    EXPECT_EQ(actual.DataType, expected.DataType);
    EXPECT_EQ(actual.data, expected.data);
}

}  // namespace

TEST(clsMsgRecord, NewRecordIsEmptyAndEncodesAsEmptyText) {
    const clsMsg msg;
    EXPECT_EQ(msg.LocalName, u"");
    EXPECT_EQ(msg.LocalHwnd, 0);
    EXPECT_EQ(msg.LocalConId, 0);
    EXPECT_EQ(msg.RemoteName, u"");
    EXPECT_EQ(msg.RemoteHwnd, 0);
    EXPECT_EQ(msg.RemoteConId, 0);
    EXPECT_EQ(msg.DataType, 0);
    EXPECT_EQ(msg.data, u"");
    // The fresh record has type 0 and encodes as its empty data alone, with no separators. The
    // same empty fields under msgConnectReq give "|0|0||0|0|".
    EXPECT_EQ(msg.Encode(), u"");
}

// The identity is dropped for unit data, so the receiver cannot learn the sender from the text.
// Bars in the data need no treatment, as nothing will split it.
TEST(clsMsgEncode, UnitDataIsTheDataAloneWhateverTheIdentity) {
    clsMsg msg = oldRecord();
    msg.DataType = kvos::msgUnitData;
    msg.data = u"a|b|c";
    EXPECT_EQ(msg.Encode(), u"a|b|c");
    msg.data = u"";
    EXPECT_EQ(msg.Encode(), u"");
}

TEST(clsMsgEncode, OtherTypesJoinTheSevenFields) {
    clsMsg fresh;
    fresh.DataType = kvos::msgConnectReq;
    EXPECT_EQ(fresh.Encode(), u"|0|0||0|0|");

    clsMsg msg;
    msg.LocalName = u"Alpha";
    msg.LocalHwnd = 1234;
    msg.LocalConId = 5;
    msg.RemoteName = u"Beta";
    msg.RemoteHwnd = 5678;
    msg.RemoteConId = 0;
    msg.data = u"hi|there";
    // The type is not part of the text, so each of these gives the same result. Values such as 255
    // and -1 also take the joined form and are not rejected.
    static const std::int32_t types[] = {1, 2, 5, 6, 8, 10, 255, -1};
    for (const auto type : types) {
        SCOPED_TRACE(testing::Message() << "DataType " << type);
        msg.DataType = type;
        EXPECT_EQ(msg.Encode(), u"Alpha|1234|5|Beta|5678|0|hi|there");
    }
}

// The value is put into one numeric field at a time, which also pins the place of that field in
// the text. Positive numbers carry neither a sign nor a leading space.
TEST(clsMsgEncode, NumbersArePlainDecimalInEveryNumericField) {
    static const struct {
        std::int32_t value;
        std::u16string_view text;
    } cases[] = {
        {0, u"0"},
        {7, u"7"},
        {100, u"100"},
        {-1, u"-1"},
        {-100, u"-100"},
        {std::numeric_limits<std::int32_t>::max(), u"2147483647"},
        {std::numeric_limits<std::int32_t>::min(), u"-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value);
        const std::u16string t(c.text);
        clsMsg msg;
        msg.DataType = kvos::msgData;
        msg.LocalHwnd = c.value;
        EXPECT_EQ(msg.Encode(), u"|" + t + u"|0||0|0|");
        // Clears the field set before. The type has to be set again afterwards, because a record
        // of type 0 would encode as its data alone.
        msg = clsMsg{};
        msg.DataType = kvos::msgData;
        msg.LocalConId = c.value;
        EXPECT_EQ(msg.Encode(), u"|0|" + t + u"||0|0|");
        msg = clsMsg{};
        msg.DataType = kvos::msgData;
        msg.RemoteHwnd = c.value;
        EXPECT_EQ(msg.Encode(), u"|0|0||" + t + u"|0|");
        msg = clsMsg{};
        msg.DataType = kvos::msgData;
        msg.RemoteConId = c.value;
        EXPECT_EQ(msg.Encode(), u"|0|0||0|" + t + u"|");
    }
}

TEST(clsMsgDecode, ReadsTheSenderFieldsAsRemoteOnes) {
    clsMsg msg = oldRecord();
    msg.Decode(kvos::msgData, u"Alpha|1234|5|Beta|5678|0|hi|there");
    EXPECT_EQ(msg.DataType, kvos::msgData);
    EXPECT_EQ(msg.RemoteName, u"Alpha");
    EXPECT_EQ(msg.RemoteHwnd, 1234);
    EXPECT_EQ(msg.RemoteConId, 5);
    EXPECT_EQ(msg.LocalName, u"Beta");
    EXPECT_EQ(msg.LocalHwnd, 5678);
    EXPECT_EQ(msg.LocalConId, 0);
    EXPECT_EQ(msg.data, u"hi|there");
}

TEST(clsMsgDecode, UnitDataTakesTheWholeTextAndLeavesTheIdentity) {
    // Two of these texts would split into seven valid fields. Under msgUnitData they must still
    // arrive whole, with the old identity untouched.
    static const std::u16string_view texts[] = {u"", u"plain", u"Alpha|1234|5|Beta|5678|0|hi", u"||||||", u"|"};
    for (const auto text : texts) {
        SCOPED_TRACE(show(text));
        clsMsg msg = oldRecord();
        msg.Decode(kvos::msgUnitData, text);
        clsMsg expected = oldRecord();
        expected.DataType = kvos::msgUnitData;
        expected.data = std::u16string(text);
        expectSameFields(msg, expected);
    }
}

// Only the first six bars separate fields, so bars in the data survive without escaping. In
// "A|1|2|B|3|4|x|y|z" the sixth bar follows the 4 and the data is "x|y|z".
TEST(clsMsgDecode, DataIsEverythingAfterTheSixthSeparator) {
    static const struct {
        std::u16string_view text;
        std::u16string_view data;
    } cases[] = {
        {u"A|1|2|B|3|4|", u""},
        {u"A|1|2|B|3|4|x", u"x"},
        {u"A|1|2|B|3|4||", u"|"},
        {u"A|1|2|B|3|4|x|y|z", u"x|y|z"},
        {u"A|1|2|B|3|4|||||||", u"||||||"},
        {u"||||||", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.text));
        clsMsg msg = oldRecord();
        EXPECT_EQ(errorNumberOf([&] { msg.Decode(kvos::msgData, c.text); }), 0);
        EXPECT_EQ(msg.data, c.data);
    }
}

TEST(clsMsgDecode, EmptyFieldsReadAsEmptyNamesAndZeros) {
    // Starting from old values shows that empty fields are really assigned and not skipped.
    clsMsg msg = oldRecord();
    msg.Decode(kvos::msgConnectReq, u"||||||");
    clsMsg expected;
    expected.DataType = kvos::msgConnectReq;
    expectSameFields(msg, expected);
}

// With k separators (k < 6) the fields 0..k are read, field k up to the end
// of the text, and the rest keep what they held before the failure.
TEST(clsMsgDecode, FewerThanSixSeparatorsAssignWhatWasReadThenFail) {
    static const struct {
        std::u16string_view text;
        // One more than the number of separators. "Rn|" has one, so two fields are read, and the
        // empty second one sets the handle to 0. "Rn|11|22|Ln|44|55" fills the whole identity, yet
        // still fails with error 5 because no sixth bar introduces the data.
        int fieldsRead;
        std::u16string_view remoteName;
        std::int32_t remoteHwnd;
    } cases[] = {
        {u"", 1, u"", 0},
        {u"abc", 1, u"abc", 0},
        {u"Rn|", 2, u"Rn", 0},
        {u"Rn|11", 2, u"Rn", 11},
        {u"Rn|11|22", 3, u"Rn", 11},
        {u"Rn|11|22|Ln", 4, u"Rn", 11},
        {u"Rn|11|22|Ln|44", 5, u"Rn", 11},
        {u"Rn|11|22|Ln|44|55", 6, u"Rn", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.text));
        clsMsg msg = oldRecord();
        EXPECT_EQ(errorNumberOf([&] { msg.Decode(kvos::msgConnectReq, c.text); }), 5);

        // The expectation is built up in the order Decode reads. The data keeps its old value in
        // every row, as none of them reaches it.
        clsMsg expected = oldRecord();
        expected.DataType = kvos::msgConnectReq;
        expected.RemoteName = std::u16string(c.remoteName);
        if (c.fieldsRead > 1) expected.RemoteHwnd = c.remoteHwnd;
        if (c.fieldsRead > 2) expected.RemoteConId = 22;
        if (c.fieldsRead > 3) expected.LocalName = u"Ln";
        if (c.fieldsRead > 4) expected.LocalHwnd = 44;
        if (c.fieldsRead > 5) expected.LocalConId = 55;
        expectSameFields(msg, expected);
    }
}

TEST(clsMsgDecode, TheTypeIsSetEvenWhenReadingFails) {
    clsMsg msg = oldRecord();
    EXPECT_EQ(errorNumberOf([&] { msg.Decode(kvos::msgDiscReq, u"abc"); }), 5);
    // The type is assigned before the text is read, so after a failure the record can hold the new
    // type beside old fields. A caller must not take the type as proof that the decode succeeded.
    EXPECT_EQ(msg.DataType, kvos::msgDiscReq);
    EXPECT_EQ(msg.RemoteName, u"abc");

    msg = oldRecord();
    EXPECT_EQ(errorNumberOf([&] { msg.Decode(kvos::msgHeartBeat, u"A|99999999999|2|B|3|4|d"); }), 6);
    EXPECT_EQ(msg.DataType, kvos::msgHeartBeat);
}

TEST(clsMsgDecode, AnOverflowKeepsTheFieldsReadBeforeIt) {
    static const struct {
        std::u16string_view text;
        // Zero-based position of the field that overflows. That field and all after it keep their
        // old values. Position 3 is absent because it is a name and cannot overflow.
        int failingField;
    } cases[] = {
        {u"Rn|99999999999|22|Ln|44|55|d", 1},
        {u"Rn|11|99999999999|Ln|44|55|d", 2},
        {u"Rn|11|22|Ln|-2147483649|55|d", 4},
        {u"Rn|11|22|Ln|44|2147483647.5|d", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.text));
        clsMsg msg = oldRecord();
        EXPECT_EQ(errorNumberOf([&] { msg.Decode(kvos::msgData, c.text); }), 6);

        clsMsg expected = oldRecord();
        expected.DataType = kvos::msgData;
        expected.RemoteName = u"Rn";
        if (c.failingField > 1) expected.RemoteHwnd = 11;
        if (c.failingField > 2) expected.RemoteConId = 22;
        if (c.failingField > 3) expected.LocalName = u"Ln";
        if (c.failingField > 4) expected.LocalHwnd = 44;
        expectSameFields(msg, expected);
    }
}

// Leading spaces are skipped and reading stops at the first character that cannot continue the
// number, so "12abc" and "12 34" both give 12. A field with no number at its start is 0 and not an
// error. A half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
TEST(clsMsgReadNumericField, ReadsTheNumericBeginningRoundingHalfToEven) {
    static const struct {
        std::u16string_view field;
        std::int32_t value;
    } cases[] = {
        {u"0", 0},
        {u"7", 7},
        {u"-7", -7},
        {u"+7", 7},
        {u"  12", 12},
        {u"12abc", 12},
        {u"12 34", 12},
        {u"", 0},
        {u"abc", 0},
        {u"-", 0},
        {u" ", 0},
        {u"2.5", 2},
        {u"3.5", 4},
        {u"-2.5", -2},
        {u"-3.5", -4},
        {u"2.4", 2},
        {u"2.6", 3},
        {u"1e3", 1000},
        {u"1E3", 1000},
        {u"2147483647", 2147483647},
        {u"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {u"2147483646.5", 2147483646},
        {u"-2147483648.5", std::numeric_limits<std::int32_t>::min()},
        {u"007", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.field));
        // No row expects this value, so a result that was never assigned cannot pass.
        std::int32_t value = -999;
        EXPECT_EQ(errorNumberOf([&] { value = kvos::readNumericField(c.field); }), 0);
        EXPECT_EQ(value, c.value);
    }
}

// The range is checked after rounding. "2147483647.5" becomes 2147483648 and overflows, while
// "2147483646.5" in the test above rounds down to an even number that still fits. "1e400" is too
// large even for a double and must give the same error 6.
TEST(clsMsgReadNumericField, OutsideTheSigned32BitRangeIsOverflow) {
    static const std::u16string_view fields[] = {
        u"99999999999", u"2147483647.5", u"2147483648", u"-2147483649", u"-2147483649.5", u"1e10", u"-1e10", u"1e400",
    };
    for (const auto field : fields) {
        SCOPED_TRACE(show(field));
        EXPECT_EQ(errorNumberOf([&] { kvos::readNumericField(field); }), 6);
    }
}

// Numbers beyond a double's range: the value decides, not how it is written.
TEST(clsMsgReadNumericField, BeyondADoublesRangeTheMagnitudeDecides) {
    // With 400 zeros the digits alone leave a double's range, and the exponent can bring the value
    // back or push it further. "1", the zeros and "e-500" make 1e-100, which reads as 0; with
    // "e-10" it is 1e390 and overflows. "0.", the zeros and "1e800" make 1e399, an overflow
    // although the digits look tiny.
    const std::u16string zeros(400, u'0');
    const struct {
        std::u16string field;
        int error;  // 0: reads as 0
    } cases[] = {
        {u"0." + zeros + u"1", 0},
        {u"-0." + zeros + u"1", 0},
        {u"1e-400", 0},
        {u"0." + zeros + u"1e-5", 0},
        {u"1" + zeros + u"e-500", 0},
        {u"1" + zeros + u"e-10", 6},
        {u"1" + zeros, 6},
        {u"-1" + zeros, 6},
        {u"0." + zeros + u"1e800", 6},
    };
    for (const auto& c : cases) {
        // Only the first 12 characters and the length go into the trace, as the full field would
        // swamp a failure message.
        SCOPED_TRACE(show(c.field.substr(0, 12)) + "... (" + std::to_string(c.field.size()) + " characters)");
        std::int32_t value = -999;
        EXPECT_EQ(errorNumberOf([&] { value = kvos::readNumericField(c.field); }), c.error);
        if (c.error == 0) {
            EXPECT_EQ(value, 0);
        }
    }
}

// The rows include embedded null characters, which the s suffix keeps in the literal, a character
// outside the 16-bit range, and data made only of bars. All must come back unchanged.
TEST(clsMsgRoundTrip, DecodingTheEncodedTextSwapsTheSides) {
    static const struct {
        std::u16string localName;
        std::int32_t localHwnd, localConId;
        std::u16string remoteName;
        std::int32_t remoteHwnd, remoteConId;
        std::int32_t type;
        std::u16string data;
    } cases[] = {
        {u"Alpha", 1234, 5, u"Beta", 5678, 0, kvos::msgData, u"hi|there"},
        {u"", 0, 0, u"", 0, 0, kvos::msgConnectReq, u""},
        {u"A", -1, -2, u"B", -3, -4, kvos::msgConnectConf, u"x"},
        {u"Long name with spaces", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
         u"", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), kvos::msgHeartBeat,
         u"|||"},
        {u"Alpha", 1, 2, u"Beta", 3, 4, kvos::msgData, u"before\0after"s},
        {u"\u00e9\u4e2d", 10, 20, u"\U0001F600", 30, 40, kvos::msgDiscReq, u"\0"s},
        {u"Alpha", 1, 2, u"Beta", 3, 4, kvos::msgDiscConf, u"|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.localName) + " -> " + show(c.remoteName) + " type " + std::to_string(c.type) + " data " +
                     show(c.data));
        clsMsg sent;
        sent.LocalName = c.localName;
        sent.LocalHwnd = c.localHwnd;
        sent.LocalConId = c.localConId;
        sent.RemoteName = c.remoteName;
        sent.RemoteHwnd = c.remoteHwnd;
        sent.RemoteConId = c.remoteConId;
        sent.DataType = c.type;
        sent.data = c.data;

        clsMsg received = oldRecord();
        // The type has to be handed over beside the text; without the right one, Decode could not
        // tell bare data from the joined form.
        EXPECT_EQ(errorNumberOf([&] { received.Decode(sent.DataType, sent.Encode()); }), 0);
        EXPECT_EQ(received.RemoteName, c.localName);
        EXPECT_EQ(received.RemoteHwnd, c.localHwnd);
        EXPECT_EQ(received.RemoteConId, c.localConId);
        EXPECT_EQ(received.LocalName, c.remoteName);
        EXPECT_EQ(received.LocalHwnd, c.remoteHwnd);
        EXPECT_EQ(received.LocalConId, c.remoteConId);
        EXPECT_EQ(received.DataType, c.type);
        EXPECT_EQ(received.data, c.data);
    }
}

// A "|" in a name is not escaped: the receiver reads one field too many from
// the name and every later field shifts by one.
TEST(clsMsgRoundTrip, ASeparatorInTheLocalNameShiftsTheFields) {
    // For "Al|77x" the text is "Al|77x|1234|5|Beta|5678|9|payload". The handle is read from "77x"
    // as 77, the sender's real handle 1234 lands in the connection id, and its id 5 becomes the
    // local name.
    static const struct {
        std::u16string_view localName;
        std::u16string_view remoteName;
        std::int32_t remoteHwnd;
    } cases[] = {
        {u"Al|pha", u"Al", 0},
        {u"Al|77x", u"Al", 77},
        {u"|9", u"", 9},
        {u"Al|", u"Al", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.localName));
        clsMsg sent;
        sent.LocalName = std::u16string(c.localName);
        sent.LocalHwnd = 1234;
        sent.LocalConId = 5;
        sent.RemoteName = u"Beta";
        sent.RemoteHwnd = 5678;
        sent.RemoteConId = 9;
        sent.DataType = kvos::msgData;
        sent.data = u"payload";

        clsMsg received;
        // The shift raises no error, since there are more than enough separators and text such as
        // "Beta" reads as 0. The receiver therefore gets wrong fields without any sign of it.
        EXPECT_EQ(errorNumberOf([&] { received.Decode(sent.DataType, sent.Encode()); }), 0);
        EXPECT_EQ(received.RemoteName, c.remoteName);
        EXPECT_EQ(received.RemoteHwnd, c.remoteHwnd);
        EXPECT_EQ(received.RemoteConId, 1234);
        EXPECT_EQ(received.LocalName, u"5");
        EXPECT_EQ(received.LocalHwnd, 0);  // read from "Beta"
        EXPECT_EQ(received.LocalConId, 5678);
        // The seventh bar now falls inside the data, so the sender's last id ends up in front of
        // the payload.
        EXPECT_EQ(received.data, u"9|payload");
    }
}
