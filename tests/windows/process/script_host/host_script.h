// The script host's script: one action per line, read from standard input or
// a file. The grammar is a table (scriptVerbs); parsing knows no Windows type.
//
//   send TITLE TEXT          sendUnitData
//   open ID TITLE [TEXT]     openConnection
//   accept ID [TEXT]         Accept
//   data ID TEXT             sendData
//   close ID [TEXT]          closeConnection
//   trace on|off             Trace
//   wait MS                  pump messages for MS milliseconds
//   quit                     quit
//   exit                     end the program
//
// Words are separated by blanks; a word in double quotes may hold blanks and
// the escapes \" \\ \t \r \n \xHH \uHHHH. TEXT is the rest of the line as it
// stands, or one quoted word: `open 1 Beta` leaves the text out, `open 1 Beta
// ""` passes an empty one. Empty lines and lines starting with # are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvos::script {

enum class Verb { send, open, accept, data, close, trace, wait, quit, exit };

// What one verb takes, in order.
enum class Operand { title, id, text, optionalText, onOff, milliseconds };

struct VerbEntry {
    std::string_view word;
    Verb verb;
    std::span<const Operand> operands;
};

extern const std::span<const VerbEntry> scriptVerbs;

struct Command {
    Verb verb = Verb::exit;
    std::u16string title;
    std::int32_t id = 0;
    std::optional<std::u16string> text;
    bool on = false;
    std::uint32_t milliseconds = 0;
};

struct ParsedLine {
    // Empty for a blank line or a comment, and for a line in error.
    std::optional<Command> command;
    std::string error;
};

ParsedLine parseScriptLine(std::u16string_view line);

}  // namespace kvos::script
