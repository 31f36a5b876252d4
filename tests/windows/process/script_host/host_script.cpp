/*
 * Turns one script line into a Command or an error text. parseScriptLine looks up the first word
 * in verbTable, then passes each operand that the entry lists to readOperand. They share one
 * LineReader, whose position carries over from one operand to the next. The command is handed over
 * only after the operands have been read and nothing is left on the line, so a refused operand
 * leaves no half-filled command behind.
 */
#include "script_host/host_script.h"

#include <array>
#include <charconv>
#include <limits>

namespace kvos::script {

namespace {

using enum Operand;

// The order is the reading order. A text operand takes the rest of the line, so it has to stand
// last in its list.
constexpr std::array sendOperands{title, text};
constexpr std::array openOperands{id, title, optionalText};
constexpr std::array idAndOptionalText{id, optionalText};
constexpr std::array dataOperands{id, text};
constexpr std::array traceOperands{onOff};
constexpr std::array waitOperands{milliseconds};

constexpr VerbEntry verbTable[] = {
    {"send", Verb::send, sendOperands},     {"open", Verb::open, openOperands},
    {"accept", Verb::accept, idAndOptionalText}, {"data", Verb::data, dataOperands},
    {"close", Verb::close, idAndOptionalText},   {"trace", Verb::trace, traceOperands},
    {"wait", Verb::wait, waitOperands},     {"quit", Verb::quit, {}},
    {"exit", Verb::exit, {}},
};

// A wait longer than this is a typing error, not a plan.
constexpr std::uint32_t longestWait = 10 * 60 * 1000;

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Compares unit by unit and minds case, so "Send" does not match "send". The cast keeps a char
// above 0x7F from turning negative where char is signed.
bool equalsAscii(std::u16string_view word, std::string_view ascii) {
    if (word.size() != ascii.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (word[i] != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

// Holds a view and an index, not a copy of the line, so the line must outlive the reader. Copying
// a reader is cheap, which text() uses to read ahead.
class LineReader {
public:
    explicit LineReader(std::u16string_view line) : line_(line) {}

    void skipBlanks() {
        while (pos_ < line_.size() && isBlank(line_[pos_])) ++pos_;
    }
    bool atEnd() const { return pos_ >= line_.size(); }
    std::u16string_view rest() const { return line_.substr(pos_); }

    // The next word, unquoted; false with `error` set for a broken quote.
    bool word(std::u16string& out, std::string& error) {
        skipBlanks();
        out.clear();
        // A quoted word ends at its closing quote, with or without a blank after it: "a"b gives a,
        // then b. A quote inside an unquoted word is an ordinary character.
        if (!atEnd() && line_[pos_] == u'"') return quoted(out, error);
        while (!atEnd() && !isBlank(line_[pos_])) out += line_[pos_++];
        return true;
    }

    // The rest of the line as one text: a quoted word standing alone is
    // unquoted, anything else is taken as it stands.
    void text(std::u16string& out) {
        skipBlanks();
        if (!atEnd() && line_[pos_] == u'"') {
            // The trial reads ahead on a copy, so this reader stays put if the quoted word is not
            // alone. For `"not" alone` the trial stops before alone and is dropped, and the text
            // keeps its quotes. A broken quote ends the same way: its error is dropped and the
            // text is taken literally.
            LineReader trial = *this;
            std::string trialError;
            if (trial.quoted(out, trialError)) {
                trial.skipBlanks();
                if (trial.atEnd()) {
                    *this = trial;
                    return;
                }
            }
            out.clear();
        }
        // Blanks before the text are gone by now, but inner and trailing ones are kept.
        out = std::u16string(rest());
        pos_ = line_.size();
    }

private:
    // Expects the position on the opening quote, and appends to `out` without clearing it.
    bool quoted(std::u16string& out, std::string& error) {
        ++pos_;  // the opening quote
        while (!atEnd()) {
            const char16_t c = line_[pos_++];
            if (c == u'"') return true;
            if (c != u'\\') {
                out += c;
                continue;
            }
            // A backslash at the very end has nothing to escape, so it is reported as a missing
            // closing quote.
            if (atEnd()) break;
            if (!escape(line_[pos_++], out)) {
                error = "unknown escape in a quoted word";
                return false;
            }
        }
        error = "a quoted word has no closing quote";
        return false;
    }

    bool escape(char16_t kind, std::u16string& out) {
        switch (kind) {
            case u'"': out += u'"'; return true;
            case u'\\': out += u'\\'; return true;
            case u't': out += u'\t'; return true;
            case u'r': out += u'\r'; return true;
            case u'n': out += u'\n'; return true;
            case u'x': return hexDigits(2, out);
            case u'u': return hexDigits(4, out);
            default: return false;
        }
    }

    bool hexDigits(int count, std::u16string& out) {
        // The position never passes the end of the line, so this subtraction cannot wrap.
        if (line_.size() - pos_ < static_cast<std::size_t>(count)) return false;
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            const int digit = hexValue(line_[pos_ + i]);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        pos_ += static_cast<std::size_t>(count);
        out += static_cast<char16_t>(value);
        return true;
    }

    std::u16string_view line_;
    std::size_t pos_ = 0;
};

// from_chars works on char, so the word is narrowed first, and non-ASCII units are refused before
// the cast could change them. The whole word must be used up: "1e2" stops after the 1 and fails.
// Overflow fails too, as does a minus sign for an unsigned Number.
template <typename Number>
bool readNumber(std::u16string_view word, Number& out) {
    std::string ascii;
    for (char16_t c : word) {
        if (c > 0x7F) return false;
        ascii += static_cast<char>(c);
    }
    const auto [end, failure] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), out);
    return !ascii.empty() && failure == std::errc{} && end == ascii.data() + ascii.size();
}

bool readOperand(LineReader& reader, Operand operand, Command& command, std::string& error) {
    std::u16string word;
    switch (operand) {
        case text:
        case optionalText:
            reader.skipBlanks();
            if (reader.atEnd()) {
                // A required text that is missing becomes an empty one, so `text` holds a value
                // after every send or data line. An optional one stays unset, which tells `open 1
                // Beta` from `open 1 Beta ""`.
                if (operand == text) command.text.emplace();
                return true;
            }
            reader.text(word);
            command.text = std::move(word);
            return true;
        default:
            break;
    }
    if (!reader.word(word, error)) return false;
    // The word is empty at the end of the line and also for "", so an empty quoted title counts as
    // missing.
    if (word.empty()) {
        error = "too few words";
        return false;
    }
    switch (operand) {
        case title: command.title = std::move(word); return true;
        case id:
            if (readNumber(word, command.id)) return true;
            error = "a connection id is a signed 32-bit number";
            return false;
        case milliseconds:
            // The limit itself is allowed: 600000 passes and 600001 is refused.
            if (readNumber(word, command.milliseconds) && command.milliseconds <= longestWait) return true;
            error = "a wait is a number of milliseconds, at most ten minutes";
            return false;
        case onOff:
            if (equalsAscii(word, "on") || equalsAscii(word, "off")) {
                command.on = equalsAscii(word, "on");
                return true;
            }
            error = "trace takes on or off";
            return false;
        default: return false;
    }
}

}  // namespace

const std::span<const VerbEntry> scriptVerbs{verbTable};

ParsedLine parseScriptLine(std::u16string_view line) {
    ParsedLine parsed;
    LineReader reader(line);
    reader.skipBlanks();
    // Neither command nor error is set here, which tells the caller to skip the line.
    if (reader.atEnd() || reader.rest().front() == u'#') return parsed;

    std::u16string word;
    reader.word(word, parsed.error);
    const VerbEntry* entry = nullptr;
    for (const auto& candidate : scriptVerbs)
        if (equalsAscii(word, candidate.word)) entry = &candidate;
    if (!entry) {
        parsed.error = "unknown action";
        return parsed;
    }

    Command command;
    command.verb = entry->verb;
    for (const Operand operand : entry->operands)
        if (!readOperand(reader, operand, command, parsed.error)) return parsed;
    reader.skipBlanks();
    // Only verbs without a text operand can get here with something left, as in `quit now`.
    if (!reader.atEnd()) {
        parsed.error = "too many words";
        return parsed;
    }
    parsed.command = std::move(command);
    return parsed;
}

}  // namespace kvos::script
