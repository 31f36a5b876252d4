/*
 * Turns waits on a child process's output into test assertions: a plain line is escaped into a
 * pattern, the pattern is awaited under a deadline, and a miss is reported with the transcript.
 */
#include "cli_process.h"

#include <regex>

namespace kvos::clitest {

CliProcess::CliProcess(std::string name, const std::vector<std::wstring>& arguments, const std::wstring& directory)
    : child_({processtest::windowsPath(KVOS_CLI_EXE), arguments, directory, std::move(name), true}) {}

::testing::AssertionResult CliProcess::expectMatch(Stream stream, const std::string& pattern,
                                                   std::chrono::milliseconds within) {
    // Built once, before the wait, because the predicate runs for line after line. A malformed
    // pattern throws std::regex_error here.
    const std::regex wanted(pattern);
    const auto search = child_.awaitLine(
        stream, [&wanted](const std::string& line) { return std::regex_match(line, wanted); }, within);
    if (!search.found)
        return ::testing::AssertionFailure()
               << child_.name() << " wrote no line matching `" << pattern << "` on its "
               << (stream == Stream::output ? "output" : "error stream") << " within " << within.count() << " ms"
               << (search.ended ? " (it ended)" : "") << "; it wrote (> marks where the search began):\n"
               << search.transcript;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CliProcess::expectLine(Stream stream, std::string_view line,
                                                  std::chrono::milliseconds within) {
    // Escapes what a regex would interpret: "(reasonLocalClose)" becomes "\(reasonLocalClose\)".
    // In the replacement, $& stands for the matched character.
    static const std::regex metacharacters(R"([.^$|()\[\]{}*+?\\])");
    return expectMatch(stream, std::regex_replace(std::string(line), metacharacters, R"(\$&)"), within);
}

}  // namespace kvos::clitest
