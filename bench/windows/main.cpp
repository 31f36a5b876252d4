// One program for every process of the peer benchmark; programs.h lists
// the roles.
#include <cwchar>
#include <string>

#include "bench_host.h"
#include "programs.h"

namespace {

kvos::bench::Options parse(int argc, wchar_t** argv) {
    kvos::bench::Options options;
    if (argc < 3) kvos::bench::fail("usage: kvos-peer-bench receiver|sender|flood|idle TITLE [--option value]...");
    options.title = argv[2];
    // Options come in name and value pairs after the title, so i moves by two: "--rounds 5" at
    // argv[3] and argv[4] stores 5 under "rounds". The dashes are cut off because Options::number
    // looks names up without them.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string name = kvos::bench::narrow(argv[i]);
        const std::wstring value = argv[i + 1];
        // The one option kept as text, tested before the numeric branch, which would otherwise
        // turn the title into a number.
        if (name == "--peer") options.peer = value;
        else if (name.rfind("--", 0) == 0) options.numbers[name.substr(2)] = std::wcstol(value.c_str(), nullptr, 10);
        else kvos::bench::fail("unknown argument " + name);
    }
    return options;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const kvos::bench::Options options = parse(argc, argv);
    // parse has already rejected an argc below 3, so argv[1] exists here.
    const std::wstring role = argv[1];
    if (role == L"receiver") return kvos::bench::runReceiver(options);
    if (role == L"sender") return kvos::bench::runSender(options);
    if (role == L"flood") return kvos::bench::runFlood(options);
    if (role == L"idle") return kvos::bench::runIdle(options);
    kvos::bench::fail("unknown role " + kvos::bench::narrow(role));
}
