// The topic scheme, read back, and the broker ACL it comes with, checked by
// matching topics against the ACL's patterns the way the broker does.

#include "bridge/topics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace kvos::bridge;

namespace {

// Splits on '/' with std::getline, which keeps a leading or inner empty level but drops one after
// a final slash: "/a" gives "" and "a", "a/" gives only "a", and "" gives no level at all. Callers
// that care about a trailing slash have to look at the string itself.
std::vector<std::string> levels(const std::string& topic) {
    std::vector<std::string> parts;
    std::stringstream in(topic);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    return parts;
}

// MQTT topic filter matching with + and #.
bool matches(const std::string& filter, const std::string& topic) {
    // Compares level by level. A "#" accepts whatever remains, even nothing, so "a/#" also matches
    // "a"; a "+" takes exactly one level, so "a/+" matches "a/b" but neither "a" nor "a/b/c".
    const auto f = levels(filter), t = levels(topic);
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "#") return true;
        if (i >= t.size() || (f[i] != "+" && f[i] != t[i])) return false;
    }
    // Reached when the filter ran out without a "#": a topic with further levels is deeper than
    // the filter and must not match.
    return f.size() == t.size();
}

// Whether the ACL's patterns, with %u as `user`, grant `access` ("read" or
// "write") on `topic`.
bool allowed(const std::string& acl, const std::string& user, const std::string& access, const std::string& topic) {
    std::stringstream lines(acl);
    // Takes the ACL as whitespace-separated triples, so a pattern containing a space would throw
    // off the triples after it. The patterns only ever grant: one match is enough, and a topic
    // that none of them matches is refused.
    for (std::string keyword, granted, filter; lines >> keyword >> granted >> filter;) {
        EXPECT_EQ(keyword, "pattern");
        // Each search starts again from the front, so `user` must not itself contain "%u" or the
        // loop would never end.
        for (std::size_t at; (at = filter.find("%u")) != std::string::npos;) filter.replace(at, 2, user);
        if ((granted == access || granted == "readwrite") && matches(filter, topic)) return true;
    }
    return false;
}

}  // namespace

TEST(Topics, SchemeReadsBack) {
    // The addressee comes first and the sender second, both in the arguments and in the topic; the
    // stream and acknowledgement checks below hold the parser to the same order.
    EXPECT_EQ(streamTopic("deskB", "deskA"), "kvos/v1/deskB/in/deskA");
    EXPECT_EQ(acknowledgementTopic("deskA", "deskB"), "kvos/v1/deskA/ack/deskB");
    EXPECT_EQ(presenceTopic("deskA"), "kvos/v1/deskA/presence");

    const auto stream = parseTopic(streamTopic("deskB", "deskA"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->kind, TopicKind::stream);
    EXPECT_EQ(stream->toDesk, "deskB");
    EXPECT_EQ(stream->fromDesk, "deskA");
    const auto ack = parseTopic(acknowledgementTopic("deskA", "deskB"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->kind, TopicKind::acknowledgements);
    EXPECT_EQ(ack->fromDesk, "deskB");
    // An id with a digit, an underscore and a hyphen, to show that the parser accepts more than
    // letters. A presence topic names a single desk, which comes back as toDesk.
    const auto presence = parseTopic(presenceTopic("d_1-x"));
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->kind, TopicKind::presence);
    EXPECT_EQ(presence->toDesk, "d_1-x");
    const auto titles = parseTopic(titlesTopic("deskA"));
    ASSERT_TRUE(titles);
    EXPECT_EQ(titles->kind, TopicKind::titles);
    EXPECT_EQ(titles->toDesk, "deskA");
    const auto status = parseTopic(statusTopic("deskA"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, TopicKind::status);
    EXPECT_EQ(status->toDesk, "deskA");
}

TEST(Topics, AnythingOutsideTheSchemeIsNotRead) {
    // Nearly every entry is a small step away from a valid topic: a missing or empty level,
    // another version, one level too many, an unknown word, or a wildcard where an id belongs.
    // "v1x" is there because comparing only the beginning of the version level would let it
    // through.
    for (const char* topic : {"", "kvos/v1", "kvos/v1/", "kvos/v2/deskB/in/deskA", "kvos/v1x/deskB/in/deskA",
                              "kvos/v1/deskB/in/", "kvos/v1/deskB/in/desk.A", "kvos/v1/deskB/in/deskA/more",
                              "kvos/v1/deskB/out/deskA", "kvos/v1/desk B/presence", "kvos/v1/+/presence",
                              "kvos/v1/deskB/presence/x", "/kvos/v1/deskB/presence",
                              "kvos/v1/deskB/titles/x", "kvos/v1/+/titles", "kvos/v1/+/status",
                              "kvos/v1/deskB/status/x"}) {
        EXPECT_FALSE(parseTopic(topic)) << topic;
    }
}

// Some brokers map topic levels onto names of their own and refuse ' ' and
// '.' in a topic; none takes an empty level or a leading '$' as ours.
TEST(Topics, EveryTopicAndFilterSuitsEveryBroker) {
    // Six characters covering the kinds an id may use, plus 58 more, make an id of 64.
    const std::string widest = "Az09-_" + std::string(58, 'x');
    std::vector<std::string> made = subscriptionsOf(widest);
    // The long id takes each side in turn, so both the addressee's and the sender's level are
    // tried at full length.
    for (const auto& [to, from] : {std::pair{widest, std::string("d")}, std::pair{std::string("d"), widest}})
        for (const auto& topic : {streamTopic(to, from), acknowledgementTopic(to, from), presenceTopic(to), titlesTopic(to)})
            made.push_back(topic);
    for (const auto& topic : made) {
        SCOPED_TRACE(topic);
        // '+' is left out of this set because `made` also holds subscription filters, which may
        // use it as a wildcard; '#' is refused even there.
        EXPECT_EQ(topic.find_first_of(" .$#"), std::string::npos);
        for (const auto& level : levels(topic)) EXPECT_FALSE(level.empty());
        // Needed besides the loop above, since levels() does not report the empty level behind a
        // final slash.
        EXPECT_NE(topic.back(), '/');
    }
    // The refusal is checked on the reading side: whatever presenceTopic makes of a bad id,
    // parseTopic must not take it for a desk's. An id with a slash would otherwise shift the
    // levels after it.
    for (const char* id : {"desk.A", "desk A", "$desk", "desk/A", "desk+", "desk#", ""})
        EXPECT_FALSE(parseTopic(presenceTopic(id))) << id;
}

TEST(Topics, ADeskSubscribesToWhatIsAddressedToIt) {
    const auto filters = subscriptionsOf("deskB");
    // A topic reaches the desk if any one of its filters matches, as with several subscriptions on
    // one connection.
    auto subscribed = [&](const std::string& topic) {
        for (const auto& filter : filters)
            if (matches(filter, topic)) return true;
        return false;
    };
    EXPECT_TRUE(subscribed(streamTopic("deskB", "deskA")));
    EXPECT_TRUE(subscribed(acknowledgementTopic("deskB", "deskA")));
    EXPECT_TRUE(subscribed(presenceTopic("deskA")));
    EXPECT_TRUE(subscribed(titlesTopic("deskA")));
    EXPECT_FALSE(subscribed(streamTopic("deskA", "deskB")));
    EXPECT_FALSE(subscribed(acknowledgementTopic("deskA", "deskB")));
    // An answer topic is outside the bridge's own traffic: no filter of deskB's covers it, not
    // even for deskB itself, and parseTopic does not read it either.
    EXPECT_FALSE(subscribed(answerTopic("deskA")));
    EXPECT_FALSE(subscribed(answerTopic("deskB")));
    EXPECT_FALSE(parseTopic(answerTopic("deskA")));
    EXPECT_FALSE(subscribed(statusTopic("deskA"))) << "no bridge reads another's status";
}

// `kvos status` reads every desk's status and presence as the desk it logs
// in as; `--check` writes where that desk may write and read, and which its
// running bridge takes as nothing of a far desk's.
TEST(Topics, TheStatusReaderAndTheCheckNeedOnlyWhatTheAclGivesADesk) {
    const std::string acl = mosquittoAclPatterns();
    for (const auto& filter : statusSubscriptions()) {
        SCOPED_TRACE(filter);
        for (const auto& topic : {statusTopic("deskB"), presenceTopic("deskB")}) {
            // A filter need not cover both topics, so the ACL is asked only about those it does
            // match. The read() checks further down keep this from passing with nothing matched.
            if (matches(filter, topic)) { EXPECT_TRUE(allowed(acl, "deskA", "read", topic)); }
        }
    }
    auto read = [](const std::string& topic) {
        for (const auto& filter : statusSubscriptions())
            if (matches(filter, topic)) return true;
        return false;
    };
    EXPECT_TRUE(read(statusTopic("deskB")));
    EXPECT_TRUE(read(presenceTopic("deskB")));
    EXPECT_FALSE(read(titlesTopic("deskB")));

    // Sender and addressee are the same desk here, which is how one topic can be both written and
    // read under that desk's login.
    const std::string check = checkTopic("deskA");
    EXPECT_TRUE(allowed(acl, "deskA", "write", check));
    EXPECT_TRUE(allowed(acl, "deskA", "read", check));
    const auto parsed = parseTopic(check);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toDesk, "deskA");
    EXPECT_EQ(parsed->fromDesk, "deskA") << "the bridge drops what a desk says to itself";
}

// Each is read by name by the desks that talk to the one that retains it,
// and taken as that desk's when it comes.
TEST(Topics, WhatADeskRetainsIsItsOwnToWriteAndEveryDeskToReadByName) {
    const std::string acl = mosquittoAclPatterns();
    const auto retained = retainedTopicsOf("deskB");
    // These two lookups also make sure the loop below has something to go through; an empty list
    // would pass it unnoticed.
    EXPECT_NE(std::find(retained.begin(), retained.end(), presenceTopic("deskB")), retained.end()) << "the will's";
    EXPECT_NE(std::find(retained.begin(), retained.end(), titlesTopic("deskB")), retained.end()) << "its windows'";
    for (const auto& topic : retained) {
        SCOPED_TRACE(topic);
        const auto parsed = parseTopic(topic);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->toDesk, "deskB");
        EXPECT_TRUE(allowed(acl, "deskB", "write", topic));
        EXPECT_FALSE(allowed(acl, "deskA", "write", topic));
        EXPECT_TRUE(allowed(acl, "deskA", "read", topic));
        // Other desks subscribe with the topic itself as the filter, so a wildcard in it would
        // bring in more than this desk's messages.
        EXPECT_EQ(topic.find_first_of("+#"), std::string::npos) << "a filter by name, no wildcard";
    }
}

TEST(Topics, AclHoldsEachDeskToItsOwnStreams) {
    const std::string acl = mosquittoAclPatterns();
    // Every row is asked as deskA, so a topic that names deskB or deskC as its writer must be
    // refused for writing. The row with an extra "/x" catches a write pattern that ends in a
    // wildcard for deeper levels.
    static const struct {
        const char* access;
        std::string topic;
        bool allowed;
    } cases[] = {
        {"write", streamTopic("deskB", "deskA"), true},
        {"write", acknowledgementTopic("deskB", "deskA"), true},
        {"write", presenceTopic("deskA"), true},
        {"write", answerTopic("deskA"), true},
        {"write", answerTopic("deskB"), false},
        {"write", streamTopic("deskC", "deskB"), false},  // a stream posing as deskB's
        {"write", streamTopic("deskA", "deskB"), false},
        {"write", acknowledgementTopic("deskA", "deskB"), false},
        {"write", presenceTopic("deskB"), false},
        {"write", titlesTopic("deskA"), true},
        {"write", titlesTopic("deskB"), false},  // posing as deskB's windows
        {"write", statusTopic("deskA"), true},
        {"write", statusTopic("deskB"), false},
        {"write", "kvos/v1/deskB/in/deskA/x", false},
        {"write", "other/topic", false},
        {"read", streamTopic("deskA", "deskB"), true},
        {"read", acknowledgementTopic("deskA", "deskB"), true},
        {"read", presenceTopic("deskB"), true},
        {"read", titlesTopic("deskB"), true},
        {"read", statusTopic("deskB"), true},
        {"read", streamTopic("deskB", "deskC"), false},  // another desk's mail
        {"read", acknowledgementTopic("deskC", "deskB"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed(acl, "deskA", c.access, c.topic), c.allowed) << c.access << " " << c.topic;
}

// The ACL file the user guide gives, which the two-desk tests run a broker
// with, is the one the scheme makes: a change to either shows here.
TEST(Topics, GuideShowsTheAclTheSchemeMakes) {
    std::ifstream in(KVOS_GUIDE);
    ASSERT_TRUE(in) << KVOS_GUIDE;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string guide((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The marker runs through the opening fence and its line break, so the text after it starts at
    // the ACL's first character, and the search for the closing fence cannot find the opening one.
    const std::string marker = "<!-- example: kvos.acl -->\n```text\n";
    const auto start = guide.find(marker);
    ASSERT_NE(start, std::string::npos) << "the guide has no example kvos.acl";
    const auto body = start + marker.size();
    const auto end = guide.find("```", body);
    ASSERT_NE(end, std::string::npos);
    // Compared byte for byte, including the line break before the closing fence, so the generated
    // ACL has to end with one too.
    EXPECT_EQ(guide.substr(body, end - body), mosquittoAclPatterns());
}

TEST(Topics, PresenceNamesTheRunAndWhatTheBridgeReadsAndReadsBareWords) {
    EXPECT_EQ(onlinePresence("0123abcd"), "online 0123abcd batches");
    // When `understood` is false the remaining fields are not looked at.
    struct Case {
        const char* payload;
        bool understood;
        bool online;
        const char* run;
        bool readsBatches;
    };
    // The first word must match whole and in case, so "onlinex" and "Online 1" are not understood.
    // Words after the run that the reader does not know are passed over: "later" does not hide the
    // "batches" behind it.
    const Case cases[] = {
        {"online 0123abcd batches", true, true, "0123abcd", true},
        {"online 0123abcd", true, true, "0123abcd", false},  // an older bridge
        {"online 0123abcd later batches", true, true, "0123abcd", true},
        {"online", true, true, "", false},
        {"offline", true, false, "", false},
        {"offline 0123abcd", true, false, "0123abcd", false},
        {"", false, false, "", false},
        {"onlinex", false, false, "", false},
        {"Online 1", false, false, "", false},
        {"gone", false, false, "", false},
    };
    for (const auto& c : cases) {
        const auto notice = parsePresence(c.payload);
        ASSERT_EQ(notice.has_value(), c.understood) << c.payload;
        // Payloads that are rightly not understood have no notice to dereference.
        if (!notice) continue;
        EXPECT_EQ(notice->online, c.online) << c.payload;
        EXPECT_EQ(notice->run, c.run) << c.payload;
        EXPECT_EQ(notice->readsBatches, c.readsBatches) << c.payload;
    }
    const auto back = parsePresence(onlinePresence("r1"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->online);
    EXPECT_EQ(back->run, "r1");
    EXPECT_TRUE(back->readsBatches);
}

// Both ends hold a title as UTF-16; the payload must carry any of them,
// none included, and never be empty (that would clear a retained topic).
TEST(Topics, TitlesReadBackAndAnythingElseIsNotTitles) {
    // The last notice has an empty title between two others, which must come back as an entry of
    // its own, and a '|' and non-ASCII letters that must survive unchanged.
    static const TitlesNotice cases[] = {{1252, {}}, {65001, {u"Receiver"}}, {932, {u"A|b", u"", u"Z\u00fcrich \u20ac"}}};
    for (const auto& notice : cases) {
        const std::string payload = titlesPayload(notice);
        EXPECT_FALSE(payload.empty());
        EXPECT_EQ(parseTitles(payload), notice) << payload;
    }
    // The number must be there, follow exactly one space and have nothing but a line break after
    // it; "123456" is refused although the five-digit 65001 above is read. The last payload has a
    // sound first line, but the byte 0xFF cannot occur in UTF-8.
    for (const char* payload : {"", "online", "titles", "titles \nA", "titles 1252x\nA", "titles 123456",
                                "Titles 1252\nA", "titles  1252", "titles 1252\n\xff"})
        EXPECT_FALSE(parseTitles(payload)) << payload;
}
