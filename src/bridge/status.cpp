/*
 * Turns the state of a desk's bridge into a JSON payload and back, and turns reports on several
 * desks into a text table or a JSON array. On the bridge's side a keeper counts what happens per
 * far desk, reads the rest from the journal and hands out a payload when it has changed and the
 * period has passed. On the showing side a payload is parsed into a status, which is believed to
 * be that of a running bridge only when its run matches the one the presence names. A small reader
 * and writer of JSON serve both sides.
 */
#include "bridge/status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "bridge/journal.h"

namespace kvos::bridge {

namespace {

// ---- JSON, as much as the status needs -------------------------------------

struct Json;
using JsonObject = std::map<std::string, Json, std::less<>>;
using JsonArray = std::vector<Json>;

// One JSON value of whichever kind was read. The lookups by name do not fail: a missing member,
// one of another kind, or a value that is no object at all gives an empty string, zero, false or
// no items.
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;

    const Json* field(std::string_view name) const {
        const auto* object = std::get_if<JsonObject>(&value);
        if (!object) return nullptr;
        const auto found = object->find(name);
        return found == object->end() ? nullptr : &found->second;
    }
    std::string text(std::string_view name) const {
        const Json* found = field(name);
        const auto* text = found ? std::get_if<std::string>(&found->value) : nullptr;
        return text ? *text : std::string();
    }
    // A negative number counts as zero and a fraction is cut off, so 2.9 gives 2. Numbers are held
    // as doubles, so whole numbers above 2^53 may come back rounded.
    std::uint64_t count(std::string_view name) const {
        const Json* found = field(name);
        const auto* number = found ? std::get_if<double>(&found->value) : nullptr;
        return number && *number >= 0 ? static_cast<std::uint64_t>(*number) : 0;
    }
    bool flag(std::string_view name) const {
        const Json* found = field(name);
        const auto* flag = found ? std::get_if<bool>(&found->value) : nullptr;
        return flag && *flag;
    }
    // The result refers into this value, or to a shared empty array, so it must not outlive the
    // value it was asked of.
    const JsonArray& items(std::string_view name) const {
        static const JsonArray none;
        const Json* found = field(name);
        const auto* array = found ? std::get_if<JsonArray>(&found->value) : nullptr;
        return array ? *array : none;
    }
};

// Recursive descent over the text; nesting is bounded, so a hostile payload
// cannot exhaust the stack.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // One value must take up the whole text: spaces may follow it, but "{} x" is refused.
    std::optional<Json> whole() {
        auto value = read(0);
        skipSpace();
        if (!value || at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // The outermost value has depth 0, so a value inside sixteen others is still read and one
    // deeper fails the whole text.
    static constexpr int deepest = 16;

    // The first character decides the kind. What is no bracket, quote or known word is tried as a
    // number, which refuses whatever does not start like one.
    std::optional<Json> read(int depth) {
        skipSpace();
        if (at_ >= text_.size() || depth > deepest) return std::nullopt;
        const char c = text_[at_];
        if (c == '{') return readObject(depth);
        if (c == '[') return readArray(depth);
        if (c == '"') {
            auto text = readString();
            if (!text) return std::nullopt;
            return Json{std::move(*text)};
        }
        if (word("true")) return Json{true};
        if (word("false")) return Json{false};
        if (word("null")) return Json{nullptr};
        return readNumber();
    }

    // Called with the position on the opening brace. After a comma another name must follow, so
    // {"a":1,} is refused; of two members with one name the later one stays.
    std::optional<Json> readObject(int depth) {
        ++at_;
        JsonObject object;
        if (next('}')) return Json{std::move(object)};
        do {
            skipSpace();
            auto name = readString();
            if (!name || !next(':')) return std::nullopt;
            auto value = read(depth + 1);
            if (!value) return std::nullopt;
            object.insert_or_assign(std::move(*name), std::move(*value));
        } while (next(','));
        if (!next('}')) return std::nullopt;
        return Json{std::move(object)};
    }

    // Called with the position on the opening bracket. A comma must be followed by a value: in
    // [1,] the bracket reaches the number reader, which finds no digits and refuses.
    std::optional<Json> readArray(int depth) {
        ++at_;
        JsonArray array;
        if (next(']')) return Json{std::move(array)};
        do {
            auto value = read(depth + 1);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
        } while (next(','));
        if (!next(']')) return std::nullopt;
        return Json{std::move(array)};
    }

    // Gives the string with its escapes resolved, the position left after the closing quote. Text
    // that ends before that quote is refused. Bytes from 0x80 up are copied as they stand, without
    // a check that they form UTF-8.
    std::optional<std::string> readString() {
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        ++at_;
        std::string text;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return text;
            // Compared unsigned: where char is signed, the bytes of a non-ASCII character would be
            // negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                text += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char escaped = text_[at_++];
            switch (escaped) {
                case '"': case '\\': case '/': text += escaped; break;
                case 'b': text += '\b'; break;
                case 'f': text += '\f'; break;
                case 'n': text += '\n'; break;
                case 'r': text += '\r'; break;
                case 't': text += '\t'; break;
                case 'u':
                    if (!readEscapedUnit(text)) return std::nullopt;
                    break;
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Four hex digits as one number, the first the highest: "00e9" gives 0xE9. The position has
    // moved over the digits read even when a later one is wrong, so a caller that wants to go on
    // must put it back.
    std::optional<std::uint32_t> hexUnit() {
        // The position never passes the end of the text, so this difference cannot wrap.
        if (text_.size() - at_ < 4) return std::nullopt;
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') unit |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return unit;
    }

    // A surrogate pair is two escapes; a lone surrogate becomes U+FFFD.
    bool readEscapedUnit(std::string& text) {
        const auto unit = hexUnit();
        if (!unit) return false;
        std::uint32_t code = *unit;
        if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            const std::size_t back = at_;
            at_ += 2;
            const auto low = hexUnit();
            // Each half carries ten bits. For d83d and de00: 0xD83D - 0xD800 is 0x3D, shifted by
            // ten 0xF400; 0xDE00 - 0xDC00 is 0x200; with 0x10000 that makes 0x1F600.
            if (low && *low >= 0xDC00 && *low < 0xE000) code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            else at_ = back;
        }
        // What is still in the surrogate range here is a half without its partner, high or low,
        // and has no encoding in UTF-8.
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
        appendCodePoint(text, code);
        return true;
    }

    // Encodes one code point as UTF-8 in one to four bytes: the first byte's high bits tell the
    // length, each further byte carries six bits. 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is
    // C3 A9.
    static void appendCodePoint(std::string& text, std::uint32_t code) {
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | code >> 6);
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | code >> 12);
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | code >> 18);
            text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Takes the longest run of characters a number may contain, then lets strtod judge it. The
    // whole run must be used up: for "1-2" strtod stops after the 1 and the value is refused.
    std::optional<Json> readNumber() {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        while (at_ < text_.size() && std::string_view("0123456789.eE+-").find(text_[at_]) != std::string_view::npos) ++at_;
        // A copy, because strtod needs a terminating zero, which a view into the payload does not
        // promise.
        const std::string digits(text_.substr(start, at_ - start));
        if (digits.empty() || digits == "-") return std::nullopt;
        char* end = nullptr;
        const double number = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) return std::nullopt;
        return Json{number};
    }

    // Moves on only when the word matches, so the caller can try the next one. What follows is not
    // looked at: "truex" fails afterwards, where a comma, a bracket or the end is expected.
    bool word(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    // Spaces are skipped whether or not the character is there; the character itself is passed
    // only when it matches.
    bool next(char expected) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != expected) return false;
        ++at_;
        return true;
    }

    void skipSpace() {
        while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) ++at_;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            (out += '\\') += c;
        } else if (byte < 0x20) {
            // Six characters and the terminating zero.
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out += '"';
}

// Writes one object's members in the order given.
class JsonWriter {
public:
    JsonWriter& text(std::string_view name, std::string_view value) { return member(name, jsonString(value)); }
    JsonWriter& number(std::string_view name, std::uint64_t value) { return member(name, std::to_string(value)); }
    JsonWriter& flag(std::string_view name, bool value) { return member(name, value ? "true" : "false"); }
    // The caller vouches that `json` is one complete JSON value: it goes in without quotes or a
    // check.
    JsonWriter& raw(std::string_view name, std::string_view json) { return member(name, json); }
    std::string done() const { return "{" + members_ + "}"; }

private:
    JsonWriter& member(std::string_view name, std::string_view json) {
        if (!members_.empty()) members_ += ',';
        ((members_ += jsonString(name)) += ':') += json;
        return *this;
    }
    std::string members_;
};

// `write` must return finished JSON for an item; only the brackets and commas are added here.
template <typename Items, typename Write>
std::string arrayOf(const Items& items, Write write) {
    std::string out = "[";
    for (const auto& item : items) {
        // Anything longer than the opening bracket means an item came before.
        if (out.size() > 1) out += ',';
        out += write(item);
    }
    return out += ']';
}

std::string farDeskJson(const FarDeskStatus& other) {
    JsonWriter json;
    json.text("desk", other.desk).flag("online", other.online).number("held_texts", other.heldTexts);
    json.number("held_bytes", other.heldBytes).number("sent", other.sent).number("delivered", other.delivered);
    // Both members are left out while there is no problem; read back, their absence gives empty
    // strings again.
    if (!other.problem.empty()) json.text("problem", other.problem).text("problem_at", other.problemAt);
    return json.done();
}

// The values are given by position, so they must keep the order of the fields of FarDeskStatus, as
// must the list in StatusKeeper::current.
FarDeskStatus farDeskOf(const Json& json) {
    return {json.text("desk"),          json.flag("online"), json.count("held_texts"), json.count("held_bytes"),
            json.count("sent"),         json.count("delivered"), json.text("problem"),  json.text("problem_at")};
}

}  // namespace

std::string isoTimeUtc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounded down rather than towards zero, so that a time before 1970 falls on its own day: one
    // millisecond before the epoch is 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<milliseconds>(time - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// Equal statuses must give equal text, since StatusKeeper::due compares payloads to see whether
// anything changed. The members therefore stand in a fixed order.
std::string statusPayload(const DeskStatus& status) {
    JsonWriter json;
    json.number("version", static_cast<std::uint64_t>(status.version)).text("desk", status.desk);
    json.text("kvos", status.kvos).text("run", status.run).text("state", status.state).text("started", status.started);
    if (!status.stopped.empty()) json.text("stopped", status.stopped);
    json.text("said", status.said).text("broker", status.broker);
    json.raw("exports", arrayOf(status.exports, [](const std::string& title) { return jsonString(title); }));
    json.raw("imports", arrayOf(status.imports, [](const ImportStatus& imported) {
                 return JsonWriter().text("title", imported.title).text("desk", imported.desk).done();
             }));
    json.raw("far", arrayOf(status.farDesks, farDeskJson));
    return json.done();
}

// Refuses a payload that is not one JSON value, has no version, or lacks a desk or a state.
// Anything else missing stays empty or zero, and members it does not know are passed over.
std::optional<DeskStatus> parseStatus(std::string_view payload) {
    const auto json = JsonReader(payload).whole();
    if (!json || !json->field("version") || json->text("desk").empty() || json->text("state").empty())
        return std::nullopt;
    DeskStatus status;
    // Capped at 2^30 so that the number fits an int whatever the payload claims.
    status.version = static_cast<int>(std::min<std::uint64_t>(json->count("version"), 1u << 30));
    status.desk = json->text("desk");
    status.kvos = json->text("kvos");
    status.run = json->text("run");
    status.state = json->text("state");
    status.started = json->text("started");
    status.stopped = json->text("stopped");
    status.said = json->text("said");
    status.broker = json->text("broker");
    for (const Json& title : json->items("exports"))
        if (const auto* text = std::get_if<std::string>(&title.value)) status.exports.push_back(*text);
    for (const Json& imported : json->items("imports"))
        status.imports.push_back({imported.text("title"), imported.text("desk")});
    for (const Json& other : json->items("far")) status.farDesks.push_back(farDeskOf(other));
    return status;
}

// ---- the bridge's side ------------------------------------------------------

StatusKeeper::StatusKeeper(DeskStatus identity, const Journal& journal)
    : identity_(std::move(identity)), journal_(journal) {
    // Whatever state the identity came with, it is running from here until stopping() is called.
    // The journal is referred to, not copied, so it must outlive the keeper.
    identity_.state = statusRunning;
}

// Finds the desk's counts or starts them. The reference holds only until another desk is added,
// because adding sorts the entries anew.
StatusKeeper::Counts& StatusKeeper::countsOf(const std::string& desk) {
    for (Counts& known : counts_)
        if (known.desk == desk) return known;
    Counts& added = counts_.emplace_back();
    added.desk = desk;
    // The mark the delivered count starts from: with 40 acknowledged now and 43 later, current()
    // reports 3 delivered.
    added.acknowledgedAtStart = journal_.acknowledged(desk);
    // Sorted by desk, so the payload does not depend on the order in which desks turned up.
    std::sort(counts_.begin(), counts_.end(), [](const Counts& a, const Counts& b) { return a.desk < b.desk; });
    // Looked up again, since after the sort `added` may refer to another desk's entry.
    for (Counts& known : counts_)
        if (known.desk == desk) return known;
    return counts_.back();
}

void StatusKeeper::sent(const std::string& desk) { ++countsOf(desk).sent; }

// Only the last problem of a desk is kept, with the time it was reported.
void StatusKeeper::problem(const std::string& desk, std::string what) {
    Counts& known = countsOf(desk);
    known.problem = std::move(what);
    known.problemAt = isoTimeUtc(std::chrono::system_clock::now());
}

// A desk named here gets an entry, and so a place in the status, even if nothing was ever sent to
// it. One not named keeps the online flag it had.
void StatusKeeper::farDesks(std::vector<std::pair<std::string, bool>> desks) {
    for (const auto& [desk, online] : desks) countsOf(desk).online = online;
}

void StatusKeeper::linked(std::string brokerNode) { identity_.broker = std::move(brokerNode); }

// An empty broker name stands for having no link.
void StatusKeeper::unlinked() { identity_.broker.clear(); }

// Joins the counts kept here with what the journal holds at this moment. It uses
// Journal::unacknowledged, which is for the thread that appends and acknowledges, so this, due()
// and stopping() belong on that thread.
DeskStatus StatusKeeper::current() const {
    DeskStatus status = identity_;
    for (const Counts& known : counts_) {
        const std::uint64_t acknowledged = journal_.acknowledged(known.desk);
        status.farDesks.push_back({known.desk, known.online, journal_.unacknowledged(known.desk).size(),
                              journal_.unacknowledgedBytes(known.desk), known.sent,
                              acknowledged > known.acknowledgedAtStart ? acknowledged - known.acknowledgedAtStart : 0,
                              known.problem, known.problemAt});
    }
    return status;
}

// Looked at no more often than it may be said: what the journal holds is
// summed over its entries.
std::optional<std::string> StatusKeeper::due(Clock::time_point now) {
    // Before anything has been said there is no payload to wait behind, so the first call gets one
    // whatever the time.
    if (saidPayload_ && now - saidAt_ < period) return std::nullopt;
    DeskStatus status = current();
    // Compared before the time of saying is put in; with it, nearly every payload would differ
    // from the last.
    std::string unstamped = statusPayload(status);
    // The time of the last saying is left alone here, so once the period is over a change is said
    // at the next call.
    if (unstamped == saidPayload_) return std::nullopt;
    // The status counts as said once it is returned: the same one is not offered again if the
    // caller fails to pass it on.
    saidPayload_ = std::move(unstamped);
    saidAt_ = now;
    status.said = isoTimeUtc(std::chrono::system_clock::now());
    return statusPayload(status);
}

// Does not wait for the period. The change to the identity lasts, so later statuses of this keeper
// say stopped too.
std::string StatusKeeper::stopping() {
    identity_.state = statusStopped;
    identity_.broker.clear();
    DeskStatus status = current();
    status.stopped = status.said = isoTimeUtc(std::chrono::system_clock::now());
    return statusPayload(status);
}

// ---- what `kvos status` shows -------------------------------------------------

bool isRunning(const DeskReport& report) {
    // Both must agree: a status left by an earlier run, still saying running, does not count for
    // the bridge that is present now.
    return report.presence && report.presence->online && report.status && report.status->state == statusRunning &&
           report.status->run == report.presence->run;
}

namespace {

struct Row {
    std::vector<std::string> cells;
};

// Five columns for the desk, then five for one of its far desks. Each row must have as many cells,
// because the widths are sized by this list.
const std::vector<std::string_view> tableHeadings = {"desk",     "state", "since", "version", "link",
                                                     "far desk", "waiting", "sent", "delivered", "last problem"};

std::string stateOf(const DeskReport& report) {
    if (isRunning(report)) return "online";
    // Presence goes before the status, so a clean stop said by an earlier run does not hide a
    // bridge that is back.
    if (report.presence && report.presence->online) return "online";
    if (report.status && report.status->state == statusStopped) return "stopped";
    if (report.presence) return "offline";
    return "unknown";
}

// A desk's bridge that went without a clean stop said nothing after its
// last status: it went some time after that.
std::string sinceOf(const DeskReport& report) {
    if (!report.status) return "-";
    const DeskStatus& status = *report.status;
    if (isRunning(report)) return status.started;
    if (status.state == statusStopped) return status.stopped;
    // The bridge is there but the status is not that of its present run, so its start is not
    // known.
    if (report.presence && report.presence->online) return "-";
    return "after " + status.said;
}

std::string waitingOf(const FarDeskStatus& other) {
    return std::to_string(other.heldTexts) + (other.heldTexts == 1 ? " text, " : " texts, ") + std::to_string(other.heldBytes) +
           " B";
}

std::string farDeskCell(const FarDeskStatus& other) { return other.desk + (other.online ? "" : " (offline)"); }

std::string problemOf(const FarDeskStatus& other) {
    return other.problem.empty() ? "-" : other.problemAt + " " + other.problem;
}

// One row per far desk, or a single row with dashes when none is known. Only the first row names
// the desk; the others leave its five cells blank.
void addRowsOf(const DeskReport& report, std::vector<Row>& rows) {
    const bool running = isRunning(report);
    // The broker is shown only for a running bridge: an old status may still name a link that
    // ended with its run.
    Row first{{report.desk, stateOf(report), sinceOf(report), report.status ? report.status->kvos : "-",
               running && !report.status->broker.empty() ? report.status->broker : "-"}};
    const std::vector<FarDeskStatus> none;
    const auto& other = report.status ? report.status->farDesks : none;
    if (other.empty()) {
        first.cells.insert(first.cells.end(), {"-", "-", "-", "-", "-"});
        rows.push_back(std::move(first));
        return;
    }
    for (std::size_t at = 0; at < other.size(); ++at) {
        // The first row is moved from once, at index 0, and not touched after that.
        Row row = at == 0 ? std::move(first) : Row{std::vector<std::string>(5)};
        row.cells.insert(row.cells.end(), {farDeskCell(other[at]), waitingOf(other[at]), std::to_string(other[at].sent),
                                           std::to_string(other[at].delivered), problemOf(other[at])});
        rows.push_back(std::move(row));
    }
}

void sortByDesk(std::vector<DeskReport>& reports) {
    std::sort(reports.begin(), reports.end(), [](const DeskReport& a, const DeskReport& b) { return a.desk < b.desk; });
}

}  // namespace

std::string statusTable(std::vector<DeskReport> reports) {
    sortByDesk(reports);
    std::vector<Row> rows{{std::vector<std::string>(tableHeadings.begin(), tableHeadings.end())}};
    for (const DeskReport& report : reports) addRowsOf(report, rows);
    std::vector<std::size_t> widths(tableHeadings.size(), 0);
    for (const Row& row : rows)
        for (std::size_t column = 0; column < row.cells.size(); ++column)
            widths[column] = std::max(widths[column], row.cells[column].size());
    std::string table;
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.cells.size(); ++column) {
            line += row.cells[column];
            // Pads to the widest cell of the column plus two: a cell of 2 in a column of 7 gets 7
            // spaces. The last cell needs no padding.
            if (column + 1 < row.cells.size()) line += std::string(widths[column] - row.cells[column].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        (table += line) += '\n';
    }
    return table;
}

std::string statusJson(std::vector<DeskReport> reports) {
    sortByDesk(reports);
    return arrayOf(reports, [](const DeskReport& report) {
               JsonWriter json;
               json.text("desk", report.desk);
               if (report.presence)
                   json.text("presence", report.presence->online ? presenceOnline : presenceOffline);
               else
                   json.raw("presence", "null");
               json.flag("running", isRunning(report));
               // The status goes out as it was received, including members parseStatus does not
               // know. Text that is not one whole JSON value is replaced by null, since it would
               // break the array around it.
               const bool whole = report.statusText && JsonReader(*report.statusText).whole();
               json.raw("status", whole ? std::string_view(*report.statusText) : std::string_view("null"));
               return json.done();
           }) +
           "\n";
}

}  // namespace kvos::bridge
