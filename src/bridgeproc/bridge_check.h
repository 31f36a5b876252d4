// `kvos bridge --check CONFIG`: what a bridge of this configuration would
// meet, tried step by step without starting one, so it can run beside the
// running bridge: the configuration read, the journal read as it is, the
// broker reached and logged in to, the subscriptions granted, and a round
// trip through the broker on a topic the desk may write and read (which
// the running bridge drops, topics.h), then what the broker keeps as the
// desk's presence. It opens no window, claims nothing and writes nothing
// but the one publication of the round trip.
#pragma once

#include <functional>
#include <string>

namespace kvos::bridgeproc {

enum class CheckEnd {
    passed,
    configRefused,  // as the bridge would end: its line and why were said
    failed,         // a later step; its line says which and why
};

struct CheckLines {
    std::function<void(const std::string&)> passed;  // a step that went well
    std::function<void(const std::string&)> failed;  // the step that did not
};

// <filesystem> stays out of this header: it brings std::quoted, which a
// caller's own quoted() would then meet.
CheckEnd checkBridge(const std::wstring& configFile, const CheckLines& lines);

}  // namespace kvos::bridgeproc
