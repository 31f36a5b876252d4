#include "bridge/topics.h"

#include "bridge/titles.h"

namespace kvos::bridge {

namespace {

constexpr std::string_view streamLevel = "in";
constexpr std::string_view acknowledgementLevel = "ack";
constexpr std::string_view presenceLevel = "presence";

std::string join(std::initializer_list<std::string_view> levels) {
    std::string topic;
    for (const std::string_view level : levels) {
        if (!topic.empty()) topic += '/';
        topic += level;
    }
    return topic;
}

std::vector<std::string_view> levelsOf(std::string_view topic) {
    std::vector<std::string_view> levels;
    for (std::size_t slash; (slash = topic.find('/')) != std::string_view::npos; topic.remove_prefix(slash + 1))
        levels.push_back(topic.substr(0, slash));
    levels.push_back(topic);
    return levels;
}

}  // namespace

std::string streamTopic(std::string_view toDesk, std::string_view fromDesk) {
    return join({topicRoot, toDesk, streamLevel, fromDesk});
}

std::string acknowledgementTopic(std::string_view toDesk, std::string_view fromDesk) {
    return join({topicRoot, toDesk, acknowledgementLevel, fromDesk});
}

std::string presenceTopic(std::string_view desk) { return join({topicRoot, desk, presenceLevel}); }

std::string onlinePresence(std::string_view run) {
    std::string payload(presenceOnline);
    if (!run.empty()) (payload += ' ') += run;
    return payload;
}

std::optional<PresenceNotice> parsePresence(std::string_view payload) {
    const std::size_t space = payload.find(' ');
    const std::string_view word = payload.substr(0, space);
    const std::string_view run = space == std::string_view::npos ? std::string_view() : payload.substr(space + 1);
    if (word != presenceOnline && word != presenceOffline) return std::nullopt;
    return PresenceNotice{word == presenceOnline, std::string(run)};
}

std::vector<std::string> subscriptionsOf(std::string_view desk) {
    return {join({topicRoot, desk, streamLevel, "+"}), join({topicRoot, desk, acknowledgementLevel, "+"}),
            join({topicRoot, "+", presenceLevel})};
}

std::vector<std::string> retainedTopicsOf(std::string_view desk) { return {presenceTopic(desk)}; }

std::optional<ParsedTopic> parseTopic(std::string_view topic) {
    if (!topic.starts_with(topicRoot) || !topic.substr(topicRoot.size()).starts_with('/')) return std::nullopt;
    const auto levels = levelsOf(topic.substr(topicRoot.size() + 1));
    if (levels.empty() || !isDeskId(levels[0])) return std::nullopt;
    if (levels.size() == 2 && levels[1] == presenceLevel)
        return ParsedTopic{TopicKind::presence, std::string(levels[0]), {}};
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
    pattern("read", streamTopic("%u", "+"));
    pattern("read", acknowledgementTopic("%u", "+"));
    pattern("read", presenceTopic("+"));
    return lines;
}

}  // namespace kvos::bridge
