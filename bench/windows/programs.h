// The roles a benchmark process plays, chosen on its command line:
//   kvos-peer-bench receiver TITLE
//   kvos-peer-bench sender TITLE --peer RECEIVER [--rounds N --batch N --wire BYTES --trips N --latency-rounds N]
//   kvos-peer-bench flood TITLE --peer RECEIVER --id N --count N --length CHARS   (then "go KIND" lines)
//   kvos-peer-bench idle TITLE [--control 0|1] [--peer HUB --connections N] [--seconds S]
#pragma once

#include <map>
#include <string>

namespace kvos::bench {

struct Options {
    std::wstring title;  // this process's window title
    std::wstring peer;   // the receiver's title
    std::map<std::string, long> numbers;

    long number(const std::string& name, long fallback) const {
        const auto found = numbers.find(name);
        return found == numbers.end() ? fallback : found->second;
    }
};

int runReceiver(const Options& options);
int runSender(const Options& options);
int runFlood(const Options& options);
int runIdle(const Options& options);

}  // namespace kvos::bench
