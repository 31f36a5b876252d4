#include "bridge/topics.h"

#include "bridge/titles.h"
#include "bridge/utf8.h"

namespace kvos::bridge {

namespace {

constexpr std::string_view streamLevel = "in";
constexpr std::string_view acknowledgementLevel = "ack";
constexpr std::string_view presenceLevel = "presence";
constexpr std::string_view titlesLevel = "titles";
constexpr std::string_view statusLevel = "status";

std::string join(std::initializer_list<std::string_view> levels) {
    std::string topic;
    for (const std::string_view level : levels) {
        if (!topic.empty()) topic += '/';
        topic += level;
    }
    return topic;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t end; (end = text.find(separator)) != std::string_view::npos; text.remove_prefix(end + 1))
        parts.push_back(text.substr(0, end));
    parts.push_back(text);
    return parts;
}

}  // namespace

std::string streamTopic(std::string_view toDesk, std::string_view fromDesk) {
    return join({topicRoot, toDesk, streamLevel, fromDesk});
}

std::string acknowledgementTopic(std::string_view toDesk, std::string_view fromDesk) {
    return join({topicRoot, toDesk, acknowledgementLevel, fromDesk});
}

// Under the acknowledgements' pattern, so the ACL that lets a desk write
// its acknowledgements lets it write these.
std::string answerTopic(std::string_view desk) { return acknowledgementTopic("~", desk); }

std::string presenceTopic(std::string_view desk) { return join({topicRoot, desk, presenceLevel}); }

std::string titlesTopic(std::string_view desk) { return join({topicRoot, desk, titlesLevel}); }

std::string statusTopic(std::string_view desk) { return join({topicRoot, desk, statusLevel}); }

std::string checkTopic(std::string_view desk) { return acknowledgementTopic(desk, desk); }

std::vector<std::string> statusSubscriptions() {
    return {join({topicRoot, "+", statusLevel}), join({topicRoot, "+", presenceLevel})};
}

std::string titlesPayload(const TitlesNotice& notice) {
    std::string payload(titlesLevel);
    (payload += ' ') += std::to_string(notice.codePage);
    for (const auto& title : notice.borne) (payload += '\n') += toUtf8(title);
    return payload;
}

std::optional<TitlesNotice> parseTitles(std::string_view payload) {
    const auto lines = split(payload, '\n');
    const std::string_view first = lines[0];
    if (!first.starts_with(titlesLevel) || first.substr(titlesLevel.size()).substr(0, 1) != " ") return std::nullopt;
    const std::string_view digits = first.substr(titlesLevel.size() + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    TitlesNotice notice;
    notice.codePage = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
    for (std::size_t line = 1; line < lines.size(); ++line) {
        auto title = fromUtf8(lines[line]);
        if (!title) return std::nullopt;
        notice.borne.push_back(std::move(*title));
    }
    return notice;
}

std::string onlinePresence(std::string_view run) {
    std::string payload(presenceOnline);
    if (!run.empty()) (payload += ' ') += run;
    return (payload += ' ') += presenceReadsBatches;
}

std::optional<PresenceNotice> parsePresence(std::string_view payload) {
    const auto words = split(payload, ' ');
    if (words.empty() || (words[0] != presenceOnline && words[0] != presenceOffline)) return std::nullopt;
    PresenceNotice notice{words[0] == presenceOnline, {}, false};
    for (std::size_t at = 1; at < words.size(); ++at) {
        if (words[at] == presenceReadsBatches) notice.readsBatches = true;
        else if (at == 1) notice.run = std::string(words[at]);
    }
    return notice;
}

std::vector<std::string> subscriptionsOf(std::string_view desk) {
    return {join({topicRoot, desk, streamLevel, "+"}), join({topicRoot, desk, acknowledgementLevel, "+"}),
            join({topicRoot, "+", presenceLevel}), join({topicRoot, "+", titlesLevel})};
}

std::vector<std::string> retainedTopicsOf(std::string_view desk) { return {presenceTopic(desk), titlesTopic(desk)}; }

std::optional<ParsedTopic> parseTopic(std::string_view topic) {
    if (!topic.starts_with(topicRoot) || !topic.substr(topicRoot.size()).starts_with('/')) return std::nullopt;
    const auto levels = split(topic.substr(topicRoot.size() + 1), '/');
    if (levels.empty() || !isDeskId(levels[0])) return std::nullopt;
    if (levels.size() == 2 && levels[1] == presenceLevel)
        return ParsedTopic{TopicKind::presence, std::string(levels[0]), {}};
    if (levels.size() == 2 && levels[1] == titlesLevel)
        return ParsedTopic{TopicKind::titles, std::string(levels[0]), {}};
    if (levels.size() == 2 && levels[1] == statusLevel)
        return ParsedTopic{TopicKind::status, std::string(levels[0]), {}};
    if (levels.size() != 3 || !isDeskId(levels[2])) return std::nullopt;
    if (levels[1] == streamLevel) return ParsedTopic{TopicKind::stream, std::string(levels[0]), std::string(levels[2])};
    if (levels[1] == acknowledgementLevel)
        return ParsedTopic{TopicKind::acknowledgements, std::string(levels[0]), std::string(levels[2])};
    return std::nullopt;
}

std::string mosquittoAclPatterns() {
    std::string lines;
    auto pattern = [&lines](std::string_view access, std::string topic) {
        lines += "pattern ";
        lines += access;
        lines += ' ';
        lines += topic;
        lines += '\n';
    };
    pattern("write", streamTopic("+", "%u"));
    pattern("write", acknowledgementTopic("+", "%u"));
    pattern("write", presenceTopic("%u"));
    pattern("write", titlesTopic("%u"));
    pattern("write", statusTopic("%u"));
    pattern("read", streamTopic("%u", "+"));
    pattern("read", acknowledgementTopic("%u", "+"));
    pattern("read", presenceTopic("+"));
    pattern("read", titlesTopic("+"));
    pattern("read", statusTopic("+"));
    return lines;
}

}  // namespace kvos::bridge
