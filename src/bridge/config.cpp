/*
 * Turns the text of a bridge configuration into a checked BridgeConfig, or throws an error that
 * carries a line number. Parser splits the text into lines, tracks the current section and hands
 * each KEY = VALUE line to the setter stored in bridgeConfigKeys, while titles are collected with
 * their line numbers. Checks that need the whole text run after the last line, and defaults that
 * depend on other keys are filled in at the very end. Setters and value readers know no line
 * numbers: they throw a Refusal, which Parser converts. The remaining functions work on a finished
 * configuration: warnings, title lookups, url text and the plain password file.
 */
#include "bridge/config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>

#include "bridge/envelope.h"
#include "bridge/titles.h"
#include "bridge/utf8.h"

namespace kvos::bridge {

namespace {

// A value that a key's setter refuses; the parser adds the line.
struct Refusal {
    std::string reason;
};

// Being noreturn, it can end a function that returns a value, as in readBrokerUrl and
// readProtection, without a dummy return.
[[noreturn]] void refuse(std::string reason) { throw Refusal{std::move(reason)}; }

// Returns a view into the same characters, so the result lives only as long as the text behind it.
// Dropping '\r' is what lets files with CRLF line ends parse, since lines are split at '\n' alone.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }
std::string quoted(std::u16string_view title) { return quoted(toUtf8(title)); }

// Accepts plain digits only: from_chars takes no leading blank and no sign for an unsigned type,
// and reports a value beyond 64 bits as an error. The end check refuses trailing characters, so
// "30s" gives nullopt instead of 30.
std::optional<std::uint64_t> readDecimal(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// A count of bytes: digits, optionally followed by KiB, MiB or GiB.
std::uint64_t readSize(std::string_view value, std::uint64_t least, std::uint64_t most) {
    static constexpr std::pair<std::string_view, std::uint64_t> units[] = {
        {"KiB", 1024}, {"MiB", 1024 * 1024}, {"GiB", 1024 * 1024 * 1024}};
    std::uint64_t unit = 1;
    // One unit at most: what is left before it must be digits alone.
    for (const auto& [suffix, size] : units)
        if (value.ends_with(suffix)) {
            unit = size;
            // Trimming again after the suffix is cut allows a blank before the unit: "64 MiB"
            // becomes "64 ", then "64", and the result is 64 * 1048576 = 67108864.
            value = trim(value.substr(0, value.size() - suffix.size()));
            break;
        }
    const auto count = readDecimal(value);
    // The division comes first so that the products after it cannot overflow. With most = 2^40 and
    // GiB, a count above 1024 is refused before anything is multiplied.
    if (!count || *count > most / unit || *count * unit < least || *count * unit > most)
        refuse("a size from " + std::to_string(least) + " to " + std::to_string(most) +
               " bytes, as digits with KiB, MiB or GiB after them or nothing");
    return *count * unit;
}

BrokerUrl readBrokerUrl(std::string_view url) {
    static constexpr struct {
        std::string_view scheme;
        bool tls;
        std::uint16_t port;
    } schemes[] = {{"mqtt://", false, 1883}, {"mqtts://", true, 8883}};
    for (const auto& scheme : schemes) {
        if (!url.starts_with(scheme.scheme)) continue;
        std::string_view rest = url.substr(scheme.scheme.size());
        if (rest.ends_with('/')) rest.remove_suffix(1);
        if (rest.find('@') != std::string_view::npos)
            refuse("the url holds no user or password: use user and password_file");
        if (rest.find('/') != std::string_view::npos) refuse("the url has no path: mqtt://HOST:PORT");
        BrokerUrl parsed{scheme.tls, {}, scheme.port};
        const std::size_t colon = rest.rfind(':');
        const bool bracketed = rest.starts_with('[');
        // The last colon starts a port unless it lies inside an IPv6 address in brackets. For
        // "[::1]:1884" the part before it is "[::1]", which ends with ']', so the port is 1884.
        // For "[::1]" the part before it is "[:", so the scheme's default port stays.
        if (colon != std::string_view::npos && (!bracketed || rest.substr(0, colon).ends_with(']'))) {
            const auto port = readDecimal(rest.substr(colon + 1));
            // A colon with nothing after it is refused too, because readDecimal gives nullopt for
            // empty digits. The range must be checked before the cast to 16 bits, which would
            // silently wrap a larger number.
            if (!port || *port == 0 || *port > 65535) refuse("the url's port is a number from 1 to 65535");
            parsed.port = static_cast<std::uint16_t>(*port);
            rest = rest.substr(0, colon);
        }
        // The host is stored without brackets; BrokerUrl::text() puts them back when the host
        // contains a colon.
        if (bracketed && rest.ends_with(']')) rest = rest.substr(1, rest.size() - 2);
        if (rest.empty()) refuse("the url names no host");
        parsed.host = std::string(rest);
        return parsed;
    }
    refuse("the url is mqtt://HOST:PORT or mqtts://HOST:PORT");
}

// One url, or several separated by commas: the nodes of one cluster, all
// reached the same way.
std::vector<BrokerUrl> readBrokerUrls(std::string_view value) {
    std::vector<std::string_view> items;
    // Each pass takes the piece before the next comma, and the loop's step then removes that piece
    // and its comma. The last piece has no comma after it and is added below, so items holds at
    // least one entry, and a trailing comma yields an empty one that is refused.
    for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos; value.remove_prefix(comma + 1))
        items.push_back(trim(value.substr(0, comma)));
    items.push_back(trim(value));
    std::vector<BrokerUrl> urls;
    for (const std::string_view item : items) {
        if (item.empty()) refuse("the url list has an empty entry: URL, URL, ...");
        try {
            urls.push_back(readBrokerUrl(item));
        } catch (const Refusal& refusal) {
            // A lone url keeps the plain reason; in a list the reason is prefixed with the entry
            // it concerns.
            if (items.size() == 1) throw;
            refuse("in " + quoted(item) + ": " + refusal.reason);
        }
        // Comparing each url with the first is enough to make the whole list uniform. warningsOf
        // relies on this when it looks at the first url alone.
        if (urls.back().tls != urls.front().tls)
            refuse("the urls are all mqtt:// or all mqtts://, so that no node is reached with less protection");
        if (std::find(urls.begin(), urls.end() - 1, urls.back()) != urls.end() - 1)
            refuse(quoted(item) + " is listed twice");
    }
    return urls;
}

PasswordProtection readProtection(std::string_view value) {
    if (value == "none") return PasswordProtection::none;
    if (value == "dpapi") return PasswordProtection::dpapi;
    refuse("password_protection is none or dpapi");
}

std::string readDeskId(std::string_view value) {
    if (!isDeskId(value)) refuse("a desk id is 1 to 64 letters, digits, '-' and '_'");
    return std::string(value);
}

// An empty path must be refused because empty means "not set" elsewhere: finish() would replace an
// empty journal with its default, and warningsOf takes an empty caFile as absent. The path is
// stored as written; nothing is resolved or opened here.
std::string readPath(std::string_view value) {
    if (value.empty()) refuse("the path is empty");
    return std::string(value);
}

std::u16string readTitle(std::string_view line) {
    // Dereferencing without a test depends on readLine having checked the line first. Cutting a
    // line at '=' or at blanks keeps it valid, since those ASCII bytes never occur inside a
    // multi-byte UTF-8 sequence.
    std::u16string title = *fromUtf8(line);  // the whole file was checked as UTF-8
    const std::string_view fault = titleFault(title);
    if (!fault.empty()) refuse(quoted(line) + " is not a title: " + std::string(fault));
    return title;
}

// How a section's lines read: key = value, or one title per line, or
// title = desk.
enum class SectionForm { keys, titles, imports };

struct Section {
    std::string_view name;
    SectionForm form;
};

// The table decides which sections exist and how their lines are read. The error text in
// readSectionHeader repeats the names by hand, so a new section has to be added there as well.
constexpr Section sections[] = {
    {"broker", SectionForm::keys},
    {"desk", SectionForm::keys},
    {"export", SectionForm::titles},
    {"import", SectionForm::imports},
};

const Section* findSection(std::string_view name) {
    for (const auto& section : sections)
        if (section.name == name) return &section;
    return nullptr;
}

// Returns the address of the table's own element, which Parser uses as the identity of a key in
// keyLines_.
const BridgeConfigKey* findKey(std::string_view section, std::string_view key) {
    for (const auto& entry : bridgeConfigKeys)
        if (entry.section == section && entry.key == key) return &entry;
    return nullptr;
}

// A title together with the line it came from, for the checks that compare
// titles once the whole file is read.
struct PlacedTitle {
    int line;
    std::u16string title;
    std::string desk;  // empty for an export
    std::string deskAsWritten;
};

// Serves a single parse: the section, the line maps and the titles accumulate in members, and the
// result is moved out of config_.
class Parser {
public:
    BridgeConfig parse(std::string_view text) {
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        int number = 0;
        // The test for number == 0 makes an empty text count as one empty line, so lastLine_ is 1
        // and the complaint about a missing key has a line to name. A final '\n' adds no further
        // line.
        while (!text.empty() || number == 0) {
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            readLine(++number, line);
            if (end == std::string_view::npos) break;
        }
        lastLine_ = number;
        // The order matters: checkTitles compares with the desk id, which checkRequired has shown
        // to be set, and finish() moves the titles away, so it must come last.
        checkRequired();
        checkTitles();
        finish();
        return std::move(config_);
    }

private:
    void readLine(int number, std::string_view raw) {
        std::size_t badAt = 0;
        // The check covers comment lines as well, since it comes before they are skipped. badAt
        // counts from 0, the message from 1.
        if (!fromUtf8(raw, &badAt))
            throw BridgeConfigError(number, "not UTF-8 (byte " + std::to_string(badAt + 1) + " of the line)");
        const std::string_view line = trim(raw);
        // Comments are whole lines only; a '#' or ';' further along belongs to the value or title.
        // The same test applies in the title sections, so a line there that begins with either
        // character is skipped.
        if (line.empty() || line.starts_with(';') || line.starts_with('#')) return;
        try {
            if (line.starts_with('[')) return readSectionHeader(number, line);
            // This guarantees that readInSection and the functions it calls find section_ set.
            if (!section_) refuse("a line before the first [section]");
            readInSection(number, line);
        } catch (const Refusal& refusal) {
            throw BridgeConfigError(number, refusal.reason);
        }
    }

    void readSectionHeader(int number, std::string_view line) {
        if (!line.ends_with(']')) refuse("a section header is [NAME]");
        const std::string_view name = trim(line.substr(1, line.size() - 2));
        section_ = findSection(name);
        if (!section_) refuse("unknown section [" + std::string(name) + "]: [broker], [desk], [export] or [import]");
        // The map is keyed by the table's name, a literal that outlives the parse. emplace leaves
        // an existing entry alone and reports false, which is how a repeated header is noticed.
        if (!sectionLines_.emplace(section_->name, number).second)
            refuse("[" + std::string(name) + "] appears twice");
    }

    void readInSection(int number, std::string_view line) {
        switch (section_->form) {
        case SectionForm::keys: return readKey(number, line);
        // The empty desk is what marks a title as an export in role(), checkTitles() and finish().
        case SectionForm::titles: return titles_.push_back({number, readTitle(line), {}, {}});
        case SectionForm::imports: return readImport(number, line);
        }
    }

    void readKey(int number, std::string_view line) {
        // The first '=' separates key from value, so a value such as a path may contain '='
        // itself.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) refuse("a line of [" + std::string(section_->name) + "] is KEY = VALUE");
        const std::string_view key = trim(line.substr(0, equals));
        const BridgeConfigKey* entry = findKey(section_->name, key);
        if (!entry) refuse("unknown key " + quoted(key) + " in [" + std::string(section_->name) + "]");
        // The recorded line serves three purposes: it exposes a key set twice, proves to
        // checkRequired that the key was given, and lets finish() point at journal_limit.
        if (!keyLines_.emplace(entry, number).second) refuse(quoted(key) + " is set twice");
        entry->set(config_, trim(line.substr(equals + 1)));
    }

    // The desk follows the last '=', so a title may hold '=' itself.
    void readImport(int number, std::string_view line) {
        // "A=B = desk2" gives the title "A=B" and the desk "desk2".
        const std::size_t equals = line.rfind('=');
        if (equals == std::string_view::npos) refuse("an import is TITLE = DESK");
        const std::string_view title = trim(line.substr(0, equals));
        const std::string_view desk = trim(line.substr(equals + 1));
        PlacedTitle placed{number, readTitle(title), std::string(desk), std::string(desk)};
        // An import without a desk must not get into titles_, where it would pass for an export.
        if (desk.empty()) refuse("import " + quoted(title) + " names no desk");
        if (!isDeskId(desk))
            refuse("import " + quoted(title) + " names " + quoted(desk) +
                   ", which is not a desk id (letters, digits, '-' and '_')");
        titles_.push_back(std::move(placed));
    }

    // A section that never appeared has no line, so the error then points at the last line of the
    // text.
    int lineOfSection(std::string_view section) const {
        const auto found = sectionLines_.find(section);
        return found == sectionLines_.end() ? lastLine_ : found->second;
    }

    void checkRequired() const {
        // The loop must bind by reference: keyLines_ is keyed by the address of the table element,
        // and the address of a copy would never be found.
        for (const auto& entry : bridgeConfigKeys)
            if (entry.required && !keyLines_.count(&entry))
                throw BridgeConfigError(lineOfSection(entry.section),
                                        "[" + std::string(entry.section) + "] has no " + std::string(entry.key));
    }

    static std::string_view role(const PlacedTitle& placed) { return placed.desk.empty() ? "exported" : "imported"; }

    // Compares every title with all those before it, exports and imports together, so a title can
    // appear once in the whole file. The error names the later line and mentions the earlier one.
    // The work grows with the square of the number of titles.
    void checkTitles() const {
        for (auto later = titles_.begin(); later != titles_.end(); ++later) {
            if (!later->desk.empty() && later->desk == config_.desk.id)
                throw BridgeConfigError(later->line, "import " + quoted(later->title) + " names this desk");
            for (auto earlier = titles_.begin(); earlier != later; ++earlier)
                if (sameTitle(earlier->title, later->title))
                    throw BridgeConfigError(later->line, quoted(later->title) + " is " + std::string(role(*later)) +
                                                             " and already " + std::string(role(*earlier)) +
                                                             " on line " + std::to_string(earlier->line) +
                                                             " (titles match ignoring case)");
        }
    }

    // Distributes the titles in file order, then fills the defaults that are derived from the desk
    // id. Empty user and journal mean "not set", which holds because their setters refuse empty
    // values.
    void finish() {
        for (auto& placed : titles_) {
            if (placed.desk.empty())
                config_.exports.push_back(std::move(placed.title));
            else
                config_.imports.push_back({std::move(placed.title), std::move(placed.desk)});
        }
        if (config_.broker.user.empty()) config_.broker.user = config_.desk.id;
        if (config_.desk.journal.empty()) config_.desk.journal = "journal-" + config_.desk.id;
        // The room for one text is max_text plus two titles of maxTitleBytes and another 1024
        // bytes. The check belongs here because the two limits may come in either order, or not at
        // all, in the file.
        const std::uint64_t oneText = config_.desk.maxText + 2 * maxTitleBytes + 1024;
        if (config_.desk.journalLimit < oneText) {
            // If the file does not set journal_limit, for instance when only max_text was raised,
            // the error points at the [desk] header instead.
            const auto found = std::find_if(keyLines_.begin(), keyLines_.end(),
                                            [](const auto& entry) { return entry.first->key == "journal_limit"; });
            throw BridgeConfigError(found == keyLines_.end() ? lineOfSection("desk") : found->second,
                                    "journal_limit holds at least one text of max_text (" +
                                        std::to_string(oneText) + " bytes)");
        }
    }

    BridgeConfig config_;
    const Section* section_ = nullptr;
    int lastLine_ = 0;
    std::map<std::string_view, int> sectionLines_;
    std::map<const BridgeConfigKey*, int> keyLines_;
    std::vector<PlacedTitle> titles_;
};

}  // namespace

// Parser calls a setter only for a key that the file contains, so the default given as text in an
// entry is never parsed. It has to agree with the value BridgeConfig starts with or the one
// finish() fills in. The vector is built during dynamic initialization, so other static
// initializers cannot count on it being filled.
const std::vector<BridgeConfigKey> bridgeConfigKeys = {
    {"broker", "url", "", true,
     "the broker: mqtt://HOST:PORT, or mqtts://HOST:PORT for TLS; the port defaults to 1883 and 8883. The "
     "nodes of a cluster are listed separated by commas, all mqtt:// or all mqtts://: the bridge links to the "
     "first, and when a link cannot be opened or is lost, the next attempt goes to the next, round the list",
     [](BridgeConfig& c, std::string_view v) { c.broker.urls = readBrokerUrls(v); }},
    {"broker", "ca_file", "", false,
     "the CA certificates (PEM) that the broker's certificate is checked against; without it, the Windows "
     "user's certificate store",
     [](BridgeConfig& c, std::string_view v) { c.broker.caFile = readPath(v); }},
    {"broker", "user", "the desk id", false, "the user name the bridge connects with",
     [](BridgeConfig& c, std::string_view v) {
         // An empty name is finish()'s sign to use the desk id, so it cannot be accepted as a
         // value.
         if (v.empty()) refuse("the user name is empty");
         c.broker.user = std::string(v);
     }},
    {"broker", "password_file", "", false,
     "a file whose first line is the broker's password (or, with password_protection = dpapi, the password "
     "protected for the Windows user); without it, no password",
     [](BridgeConfig& c, std::string_view v) { c.broker.password.path = readPath(v); }},
    {"broker", "password_protection", "none", false, "none, or dpapi for a password file protected for the Windows user",
     [](BridgeConfig& c, std::string_view v) { c.broker.password.protection = readProtection(v); }},
    {"broker", "password", "", false, "refused: a password is never written in this file",
     [](BridgeConfig&, std::string_view) {
         // Without this entry the line would be refused as an unknown key, with no hint about
         // password_file. The message does not repeat the value.
         refuse("a password is never written in this file: put it in a file and name that with password_file");
     }},
    {"broker", "keep_alive", "30", false, "seconds, 5 to 3600: how long the link may be quiet before the bridge pings",
     [](BridgeConfig& c, std::string_view v) {
         const auto seconds = readDecimal(v);
         // The bounds are checked on the unsigned 64-bit number, before it is converted to a
         // duration.
         if (!seconds || *seconds < 5 || *seconds > 3600) refuse("keep_alive is a number of seconds from 5 to 3600");
         c.broker.keepAlive = std::chrono::seconds(*seconds);
     }},
    {"desk", "id", "", true,
     "this desk's id, 1 to 64 letters, digits, '-' and '_': its topics, its default user name and its "
     "client id",
     [](BridgeConfig& c, std::string_view v) { c.desk.id = readDeskId(v); }},
    {"desk", "max_text", "1 MiB", false,
     "the longest text, in bytes of UTF-8, that a send across the bridge carries; a longer one gets 999",
     [](BridgeConfig& c, std::string_view v) {
         c.desk.maxText = static_cast<std::size_t>(readSize(v, 1, maxEnvelopeTextBytes));
     }},
    {"desk", "journal", "journal-ID", false,
     "the folder of the journal, which keeps every accepted text until the far desk has it; relative to the "
     "configuration file's folder",
     [](BridgeConfig& c, std::string_view v) { c.desk.journal = readPath(v); }},
    {"desk", "journal_limit", "64 MiB", false,
     "the journal's bound in bytes; a send that would pass it gets 999 at once",
     [](BridgeConfig& c, std::string_view v) { c.desk.journalLimit = readSize(v, 1, 1ull << 40); }},
    {"desk", "hold", "60", false,
     "seconds, 1 to 3600: how long a text from another desk, answered 0 there, waits here for a window of its "
     "title, or for that window's answer, before it is dropped with a line",
     [](BridgeConfig& c, std::string_view v) {
         const auto seconds = readDecimal(v);
         if (!seconds || *seconds < 1 || *seconds > 3600) refuse("hold is a number of seconds from 1 to 3600");
         c.desk.hold = std::chrono::seconds(*seconds);
     }},
    {"desk", "log", "", false,
     "a file that every line the bridge prints goes to as well, appended; relative to the configuration file's "
     "folder. Past 10 MiB it is renamed FILE.1, replacing the one before, and begun again",
     [](BridgeConfig& c, std::string_view v) { c.desk.log = readPath(v); }},
};

BridgeConfigError::BridgeConfigError(int line, const std::string& reason)
    : std::runtime_error("line " + std::to_string(line) + ": " + reason), line_(line), reason_(reason) {}

BridgeConfig parseBridgeConfig(std::string_view text) { return Parser().parse(text); }

// Reports settings that parse correctly but have no useful effect; none of them stops the
// configuration from being used. The test for an empty url list protects front() when the
// configuration was not made by the parser.
std::vector<std::string> warningsOf(const BridgeConfig& config) {
    std::vector<std::string> warnings;
    if (config.imports.empty() && config.exports.empty())
        warnings.push_back("[import] and [export] list no title: this bridge carries nothing between the desks");
    if (!config.broker.caFile.empty() && !config.broker.urls.empty() && !config.broker.urls.front().tls)
        warnings.push_back("ca_file is set but url is mqtt://: the link is not encrypted and ca_file is not used "
                           "(mqtts:// uses it)");
    return warnings;
}

std::string BrokerUrl::text() const {
    const bool bracketed = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (bracketed ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::string BridgeConfig::clientId() const { return "kvos-bridge-" + desk.id; }

bool BridgeConfig::isExported(std::u16string_view title) const {
    return std::any_of(exports.begin(), exports.end(), [&](const auto& exported) { return sameTitle(exported, title); });
}

// The pointer refers into imports and becomes invalid when that vector changes; it is null when
// the title is not imported. In a parsed configuration checkTitles has already ruled out a second
// match.
const TitleImport* BridgeConfig::importOf(std::u16string_view title) const {
    const auto found =
        std::find_if(imports.begin(), imports.end(), [&](const auto& imported) { return sameTitle(imported.title, title); });
    return found == imports.end() ? nullptr : &*found;
}

std::string readPlainPassword(const PasswordFile& file) {
    if (file.protection != PasswordProtection::none)
        throw std::runtime_error(file.path + ": a protected password file is read by the Windows bridge");
    // Binary mode keeps the bytes as they are on every platform, so a CRLF line end leaves one
    // '\r', which is removed below. Other blanks stay part of the password.
    std::ifstream in(file.path, std::ios::binary);
    std::string line;
    // An empty file fails here because getline reads nothing, whereas a file with just a line end
    // yields an empty password.
    if (!in || !std::getline(in, line)) throw std::runtime_error(file.path + ": cannot read the password file");
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

}  // namespace kvos::bridge
