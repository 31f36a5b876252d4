/*
 * Turns events, texts and HRESULTs into the lines a console program reports, and writes those
 * lines to the standard handles. Event arguments are picked by the event table's kinds, and texts
 * among them pass through quoted(), so a line break inside a text cannot break a report in two.
 */
#include "cli/console_text.h"

#include <cstdio>

#include "winutil/result.h"

namespace kvos::cli {

namespace {

void writeLineTo(DWORD handleId, std::string_view line) {
    const HANDLE handle = GetStdHandle(handleId);
    // A process may have no such standard handle; the line is then dropped silently.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    std::string bytes(line);
    // The line end joins the text before the write, so both go out in one WriteFile.
    bytes += '\n';
    DWORD written = 0;
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

std::string quoted(std::u16string_view text) {
    std::string result = "\"";
    std::size_t plain = 0;  // start of the run not yet copied
    // Copies the run before `end` and skips the one character there, which the caller escapes. For
    // a"b, flush(1) copies a and sets plain to 2, and the last flush(3) copies b. Runs break only
    // at ASCII characters, so a surrogate pair is never split.
    const auto flush = [&](std::size_t end) {
        result += toUtf8(text.substr(plain, end - plain));
        plain = end + 1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'"' || c == u'\\') {
            flush(i);
            result += '\\';
            result += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            flush(i);
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            result += escape;
        }
    }
    flush(text.size());
    result += '"';
    return result;
}

// An id outside the event table gives an empty list. `numbers` advances on 'i' arguments only, so
// a text between two numbers does not shift them.
std::vector<std::string> eventArguments(const Event& event) {
    std::vector<std::string> shown;
    const EventEntry* entry = findEvent(event.id);
    if (!entry) return shown;
    std::size_t numbers = 0;
    for (const char kind : entry->arguments)
        shown.push_back(kind == 'i' ? std::to_string(event.number(numbers++)) : quoted(event.data));
    return shown;
}

std::string joinedArguments(const Event& event, std::string_view separator) {
    std::string joined;
    for (const std::string& argument : eventArguments(event)) {
        // An empty `joined` means the first argument, as no argument is itself empty: a number has
        // a digit, a text at least its quotes.
        if (!joined.empty()) joined += separator;
        joined += argument;
    }
    return joined;
}

std::string hresultText(HRESULT hr) { return "error " + winutil::hresultHex(hr); }

void writeLine(std::string_view line) { writeLineTo(STD_OUTPUT_HANDLE, line); }
void writeErrorLine(std::string_view line) { writeLineTo(STD_ERROR_HANDLE, line); }

}  // namespace kvos::cli
