// The topics the bridges use on the broker, all under one versioned root:
//
//   kvos/v1/<toDesk>/in/<fromDesk>    the ordered stream of envelopes from
//                                     one desk to another (QoS 1)
//   kvos/v1/<toDesk>/ack/<fromDesk>   the acknowledgements that <fromDesk>
//                                     sends for the stream <toDesk> sent it
//   kvos/v1/<desk>/presence           retained: "online RUN batches"
//                                     while the desk's bridge runs; its
//                                     will says "offline"
//   kvos/v1/<desk>/titles             retained: which of the desk's exported
//                                     titles a window there bears, said
//                                     again whenever that changes
//   kvos/v1/<desk>/status             retained: what the desk's bridge holds
//                                     and did, for people (status.h); no
//                                     bridge reads it
//   kvos/v1/~/ack/<desk>              empty QoS 0 answers to the broker's
//                                     packets that ask for none, so its TCP
//                                     is acknowledged at once; "~" is no
//                                     desk id, so no desk reads them
//
// A desk writes only topics that end in its own id, or its own presence,
// so the broker's ACL can hold each desk to its own streams, and a receiver
// takes the sending desk from the topic, never from the payload. Titles are
// never part of a topic: desk ids are restricted (titles.h), titles are not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvos::bridge {

inline constexpr std::string_view topicRoot = "kvos/v1";
inline constexpr std::string_view presenceOnline = "online";
inline constexpr std::string_view presenceOffline = "offline";

// A presence as a desk's bridge publishes it. RUN names one run of the
// bridge process, so another desk tells a bridge started again, or a second
// one that took its client id over (neither gives out a will), from the run
// it knew, whose connections are gone. The will and a clean stop say
// "offline" alone, as do bridges that name no run, and a bare "online" is
// read as a run unknown. The words after the run name what the bridge
// reads beyond single envelopes: "batches" (envelope.h). A bridge that
// knows no such words reads them as part of the run's name, which stays
// the same for the run.
inline constexpr std::string_view presenceReadsBatches = "batches";

struct PresenceNotice {
    bool online = false;
    std::string run;  // empty when unknown
    bool readsBatches = false;
};

std::string onlinePresence(std::string_view run);
// Nullopt for a payload that is neither.
std::optional<PresenceNotice> parsePresence(std::string_view payload);

// The titles a desk says its windows bear: "titles PAGE" (its ANSI code
// page, by which it finds windows), then one line per title as that page
// makes it, which a window there bears. A line of [export] holds no line
// break, nor does a page's title. Never empty, since an empty retained
// payload clears the topic.
struct TitlesNotice {
    std::uint32_t codePage = 0;
    std::vector<std::u16string> borne;
    bool operator==(const TitlesNotice&) const = default;
};

std::string titlesPayload(const TitlesNotice& notice);
// Nullopt for a payload that is not one.
std::optional<TitlesNotice> parseTitles(std::string_view payload);

enum class TopicKind { stream, acknowledgements, presence, titles, status };

std::string streamTopic(std::string_view toDesk, std::string_view fromDesk);
std::string acknowledgementTopic(std::string_view toDesk, std::string_view fromDesk);
std::string presenceTopic(std::string_view desk);
std::string titlesTopic(std::string_view desk);
std::string answerTopic(std::string_view desk);
std::string statusTopic(std::string_view desk);
// Where `kvos bridge --check` writes to read it back: a topic the desk may
// both write and read, which its running bridge drops as one of its own
// acknowledgements (a desk acknowledges no stream of its own).
std::string checkTopic(std::string_view desk);

// What a desk subscribes to: its streams in, its acknowledgements, and
// every desk's presence and titles.
std::vector<std::string> subscriptionsOf(std::string_view desk);

// What a desk's bridge publishes retained, which the broker hands to a
// desk that subscribes later. Some brokers (RabbitMQ) hand a retained
// message only to a subscription of its exact topic, never to a wildcard
// one, so a desk subscribes to each of these by name for every desk it
// sends to or hears from, beside the wildcards above.
std::vector<std::string> retainedTopicsOf(std::string_view desk);

// What `kvos status` reads: every desk's status and presence.
std::vector<std::string> statusSubscriptions();

struct ParsedTopic {
    TopicKind kind;
    std::string toDesk;    // the desk whose topic it is (for presence, the desk)
    std::string fromDesk;  // the writing desk; empty for presence, titles and status
};

// Reads a topic of the scheme back; nullopt for anything else, a desk id
// that is not one included.
std::optional<ParsedTopic> parseTopic(std::string_view topic);

// The lines of a Mosquitto ACL file (its `pattern` lines, in which %u is the
// connecting user's name) that let each desk, connecting with its desk id as
// user name, write only its own streams, acknowledgements, presence,
// titles and status and read only what is addressed to it and every desk's
// presence, titles and status.
std::string mosquittoAclPatterns();

}  // namespace kvos::bridge
