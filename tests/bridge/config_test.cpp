// The bridge's configuration file: what a good file sets, the defaults, and
// each bad file refused with its line and reason.

#include "bridge/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace kvos::bridge;

namespace {

const std::string minimal = "[broker]\nurl = mqtt://127.0.0.1\n[desk]\nid = deskA\n";

// A file taken without complaint gives "accepted", which is no expected message, so a check that
// stopped refusing shows as a plain mismatch. An exception other than BridgeConfigError leaves
// this function and fails the test.
std::string refusalOf(const std::string& text) {
    try {
        parseBridgeConfig(text);
    } catch (const BridgeConfigError& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace

TEST(BridgeConfig, AFullFileSetsEveryField) {
    // The text mixes a UTF-8 byte order mark, CR LF beside LF, a ';' comment and a blank line. If
    // the mark or a CR were kept, a header would not be recognised or a value would end in a stray
    // byte.
    const BridgeConfig config = parseBridgeConfig(
        "\xEF\xBB\xBF; a bridge for desk A\r\n"
        "[broker]\r\n"
        "url = mqtts://broker.example:18883\r\n"
        "ca_file = ca.pem\n"
        "user = alice\n"
        "password_file = secret.txt\n"
        "password_protection = dpapi\n"
        "keep_alive = 12\n"
        "\n"
        "[desk]\n"
        "id = desk-A_1\n"
        "max_text = 64 KiB\n"
        "journal = C:\\kvos\\journal\n"
        "journal_limit = 2MiB\n"
        "hold = 90\n"
        "log = logs\\bridge.log\n"
        "[export]\n"
        "Alpha\n"
        "  Caf\xC3\xA9 = open  \n"
        "[import]\n"
        "Beta = deskB\n"
        "x = y = deskC\n");
    // ASSERT, because urls[0] below would read past the end of an empty vector.
    ASSERT_EQ(config.broker.urls.size(), 1u);
    EXPECT_TRUE(config.broker.urls[0].tls);
    EXPECT_EQ(config.broker.urls[0].host, "broker.example");
    EXPECT_EQ(config.broker.urls[0].port, 18883);
    EXPECT_EQ(config.broker.caFile, "ca.pem");
    EXPECT_EQ(config.broker.user, "alice");
    EXPECT_EQ(config.broker.password.path, "secret.txt");
    EXPECT_EQ(config.broker.password.protection, PasswordProtection::dpapi);
    EXPECT_EQ(config.broker.keepAlive, std::chrono::seconds(12));
    EXPECT_EQ(config.desk.id, "desk-A_1");
    // A size takes a blank before its unit or none: 64 KiB is 65536 bytes, and 2MiB below is
    // 2097152.
    EXPECT_EQ(config.desk.maxText, 64u * 1024);
    EXPECT_EQ(config.desk.journal, "C:\\kvos\\journal");
    EXPECT_EQ(config.desk.journalLimit, 2u * 1024 * 1024);
    EXPECT_EQ(config.desk.hold, std::chrono::seconds(90));
    EXPECT_EQ(config.desk.log, "logs\\bridge.log");
    // An export line is a title as a whole: the blanks around it are cut, but its '=' stays. The
    // bytes C3 A9 become the one code unit U+00E9.
    EXPECT_EQ(config.exports, (std::vector<std::u16string>{u"Alpha", u"Caf\u00e9 = open"}));
    ASSERT_EQ(config.imports.size(), 2u);
    EXPECT_EQ(config.imports[0].title, u"Beta");
    EXPECT_EQ(config.imports[0].desk, "deskB");
    // An import splits at its last '=', so that a title may hold one itself; a split at the first
    // would give the title "x".
    EXPECT_EQ(config.imports[1].title, u"x = y");
    EXPECT_EQ(config.imports[1].desk, "deskC");
    EXPECT_EQ(config.clientId(), "kvos-bridge-desk-A_1");
}

TEST(BridgeConfig, DefaultsFillWhatIsNotGiven) {
    const BridgeConfig config = parseBridgeConfig(minimal);
    ASSERT_EQ(config.broker.urls.size(), 1u);
    EXPECT_FALSE(config.broker.urls[0].tls);
    EXPECT_EQ(config.broker.urls[0].port, 1883);
    // The user and, below, the journal's name come from the desk id, which this file gives after
    // [broker]; they can be filled in only once the id is known.
    EXPECT_EQ(config.broker.user, "deskA");
    EXPECT_TRUE(config.broker.password.path.empty());
    EXPECT_EQ(config.broker.keepAlive, std::chrono::seconds(30));
    // 1 MiB for a text against 64 MiB for the journal. The two defaults have to agree, since a
    // journal_limit too small for one text is refused.
    EXPECT_EQ(config.desk.maxText, 1024u * 1024);
    EXPECT_EQ(config.desk.journal, "journal-deskA");
    EXPECT_EQ(config.desk.journalLimit, 64u * 1024 * 1024);
    EXPECT_EQ(config.desk.hold, std::chrono::seconds(60));
    EXPECT_TRUE(config.desk.log.empty());
    EXPECT_TRUE(config.exports.empty());
    EXPECT_TRUE(config.imports.empty());
    // [desk] stands before [broker] and '=' has no blanks around it, so neither matters. The
    // colons inside [::1] are not taken for the start of a port.
    EXPECT_EQ(parseBridgeConfig("[desk]\nid=d\n[broker]\nurl=mqtts://[::1]\n").broker.urls[0].port, 8883);
    // The host loses its brackets. A lone '/' after the port is accepted, while '/x' is refused as
    // a path in the cases below.
    EXPECT_EQ(parseBridgeConfig("[desk]\nid=d\n[broker]\nurl=mqtts://[::1]:99/\n").broker.urls[0].host, "::1");
}

TEST(BridgeConfig, TheNodesOfAClusterAreListedInOrder) {
    const BridgeConfig config =
        parseBridgeConfig("[broker]\nurl = mqtt://127.0.0.1:4001,mqtt://[::1]:4002 ,  mqtt://node3\n[desk]\nid = d\n");
    std::vector<std::string> urls;
    // text() writes the url out in full, with the default port (node3 gets :1883) and an IPv6 host
    // back in brackets, so the comparison shows what was understood and not what was typed.
    for (const auto& url : config.broker.urls) urls.push_back(url.text());
    EXPECT_EQ(urls, (std::vector<std::string>{"mqtt://127.0.0.1:4001", "mqtt://[::1]:4002", "mqtt://node3:1883"}));
}

TEST(BridgeConfig, TitlesAreLookedUpIgnoringCase) {
    const BridgeConfig config = parseBridgeConfig(minimal + "[export]\n\xC3\x89t\xC3\xA9\n[import]\nBeta = deskB\n");
    // The file has U+00C9 t U+00E9 and the lookup swaps the case of each letter, so folding of
    // ASCII alone would fail here. Accents still count: "ete" is another title.
    EXPECT_TRUE(config.isExported(u"\u00e9T\u00c9"));
    EXPECT_FALSE(config.isExported(u"ete"));
    // importOf gives null for a title that is not imported; ASSERT keeps the next line from
    // following it.
    ASSERT_NE(config.importOf(u"BETA"), nullptr);
    EXPECT_EQ(config.importOf(u"BETA")->desk, "deskB");
    EXPECT_EQ(config.importOf(u"Gamma"), nullptr);
}

TEST(BridgeConfig, BadFilesAreRefusedWithLineAndReason) {
    static const struct {
        const char* name;
        // The numbers behind the size cases: 267386880 bytes are 255 MiB, so 257 MiB is too much.
        // A journal of 1 MiB (1048576 bytes) is below the 1057792 needed for one text of the
        // default max_text, which is 9216 more than the text itself.
        std::string text;
        std::string message;
    } cases[] = {
        {"no broker", "[desk]\nid = a\n", "line 2: [broker] has no url"},
        {"no desk id", "[broker]\nurl = mqtt://h\n[desk]\nmax_text = 10\n", "line 3: [desk] has no id"},
        {"before a section", "url = mqtt://h\n", "line 1: a line before the first [section]"},
        {"unknown section", minimal + "[imports]\n", "line 5: unknown section [imports]: [broker], [desk], [export] or [import]"},
        {"section twice", minimal + "[desk]\n", "line 5: [desk] appears twice"},
        {"misspelt key", "[broker]\nurl = mqtt://h\nkeepalive = 3\n", "line 3: unknown key 'keepalive' in [broker]"},
        {"key twice", "[broker]\nurl = mqtt://h\nurl = mqtt://g\n", "line 3: 'url' is set twice"},
        {"no equals", "[broker]\nurl\n", "line 2: a line of [broker] is KEY = VALUE"},
        {"password in the file", "[broker]\nurl = mqtt://h\npassword = hunter2\n",
         "line 3: a password is never written in this file: put it in a file and name that with password_file"},
        {"credentials in the url", "[broker]\nurl = mqtt://u:p@h\n",
         "line 2: the url holds no user or password: use user and password_file"},
        {"other scheme", "[broker]\nurl = http://h\n", "line 2: the url is mqtt://HOST:PORT or mqtts://HOST:PORT"},
        {"port zero", "[broker]\nurl = mqtt://h:0\n", "line 2: the url's port is a number from 1 to 65535"},
        {"port too big", "[broker]\nurl = mqtt://h:65536\n", "line 2: the url's port is a number from 1 to 65535"},
        {"no host", "[broker]\nurl = mqtt://:1883\n", "line 2: the url names no host"},
        {"a path", "[broker]\nurl = mqtt://h/x\n", "line 2: the url has no path: mqtt://HOST:PORT"},
        {"a bad url in a list", "[broker]\nurl = mqtt://h:1, mqtt://h:0\n",
         "line 2: in 'mqtt://h:0': the url's port is a number from 1 to 65535"},
        {"an empty entry in a list", "[broker]\nurl = mqtt://h:1,,mqtt://h:2\n",
         "line 2: the url list has an empty entry: URL, URL, ..."},
        {"a list ending in a comma", "[broker]\nurl = mqtt://h:1,\n", "line 2: the url list has an empty entry: URL, URL, ..."},
        {"a list of TCP and TLS", "[broker]\nurl = mqtts://h:1, mqtt://h:2\n",
         "line 2: the urls are all mqtt:// or all mqtts://, so that no node is reached with less protection"},
        {"a node listed twice", "[broker]\nurl = mqtt://h, mqtt://g, mqtt://h:1883/\n",
         "line 2: 'mqtt://h:1883/' is listed twice"},
        {"keep alive too short", "[broker]\nkeep_alive = 4\n", "line 2: keep_alive is a number of seconds from 5 to 3600"},
        {"hold of nothing", minimal + "hold = 0\n", "line 5: hold is a number of seconds from 1 to 3600"},
        {"log of no file", minimal + "log =\n", "line 5: the path is empty"},
        {"log in the broker's section", "[broker]\nlog = b.log\n", "line 2: unknown key 'log' in [broker]"},
        {"hold past an hour", minimal + "hold = 3601\n", "line 5: hold is a number of seconds from 1 to 3600"},
        {"protection unknown", "[broker]\npassword_protection = rot13\n", "line 2: password_protection is none or dpapi"},
        {"desk id with a dot", "[desk]\nid = desk.A\n", "line 2: a desk id is 1 to 64 letters, digits, '-' and '_'"},
        {"desk id with a blank", "[desk]\nid = desk A\n", "line 2: a desk id is 1 to 64 letters, digits, '-' and '_'"},
        {"desk id too long", "[desk]\nid = " + std::string(65, 'a') + "\n",
         "line 2: a desk id is 1 to 64 letters, digits, '-' and '_'"},
        {"size not a number", "[desk]\nmax_text = lots\n",
         "line 2: a size from 1 to 267386880 bytes, as digits with KiB, MiB or GiB after them or nothing"},
        {"size too big", "[desk]\nmax_text = 257 MiB\n",
         "line 2: a size from 1 to 267386880 bytes, as digits with KiB, MiB or GiB after them or nothing"},
        {"a size with two units", "[desk]\nmax_text = 1 MiBKiB\n",
         "line 2: a size from 1 to 267386880 bytes, as digits with KiB, MiB or GiB after them or nothing"},
        {"a size with two units apart", "[desk]\njournal_limit = 1 GiB MiB\n",
         "line 2: a size from 1 to 1099511627776 bytes, as digits with KiB, MiB or GiB after them or nothing"},
        {"journal too small for a text", minimal + "journal_limit = 1 MiB\n",
         "line 5: journal_limit holds at least one text of max_text (1057792 bytes)"},
        {"title with a bar", minimal + "[export]\nA|B\n", "line 6: 'A|B' is not a title: a title holds no '|'"},
        {"title with a tab", minimal + "[export]\nA\tB\n", "line 6: 'A\tB' is not a title: a title holds no control character"},
        {"import of no desk", minimal + "[import]\nBeta =\n", "line 6: import 'Beta' names no desk"},
        {"import of an empty title", minimal + "[import]\n= deskB\n", "line 6: '' is not a title: a title is not empty"},
        {"import without desk", minimal + "[import]\nBeta\n", "line 6: an import is TITLE = DESK"},
        {"import of a bad desk", minimal + "[import]\nBeta = desk/B\n",
         "line 6: import 'Beta' names 'desk/B', which is not a desk id (letters, digits, '-' and '_')"},
        {"import of this desk", minimal + "[import]\nBeta = deskA\n", "line 6: import 'Beta' names this desk"},
        {"exported and imported", minimal + "[export]\nBeta\n[import]\nbETA = deskB\n",
         "line 8: 'bETA' is imported and already exported on line 6 (titles match ignoring case)"},
        {"imported twice", minimal + "[import]\nBeta = deskB\n\xC3\x9f\xC3\x89 = deskC\n\xC3\x9f\xC3\xA9 = deskB\n",
         "line 8: '\xC3\x9f\xC3\xA9' is imported and already imported on line 7 (titles match ignoring case)"},
        {"exported twice", minimal + "[export]\nAlpha\nALPHA\n",
         "line 7: 'ALPHA' is exported and already exported on line 6 (titles match ignoring case)"},
        {"not UTF-8", minimal + "[export]\nAl\xE9pha\n", "line 6: not UTF-8 (byte 3 of the line)"},
        {"bad header", "[broker\n", "line 1: a section header is [NAME]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf(c.text), c.message);
    }
}

// Files the bridge takes as they are, though they most likely say something
// else than their writer meant.
TEST(BridgeConfig, WarningsNameWhatIsTakenButLikelyMeantOtherwise) {
    // Expected when both lists are empty, whether their headers are absent or have nothing under
    // them. One title in either list is enough to avoid it.
    const std::string nothingCarried = "[import] and [export] list no title: this bridge carries nothing between the desks";
    const std::string caUnused =
        "ca_file is set but url is mqtt://: the link is not encrypted and ca_file is not used (mqtts:// uses it)";
    // A static table is filled once and copies the two strings above, so it does not refer to
    // locals that end with the test.
    static const struct {
        const char* name;
        std::string text;
        // An empty list demands that there be no warning. Order counts too: "both" expects the one
        // about titles before the one about ca_file.
        std::vector<std::string> warnings;
    } cases[] = {
        {"an export", minimal + "[export]\nAlpha\n", {}},
        {"an import", minimal + "[import]\nBeta = deskB\n", {}},
        {"no title at all", minimal, {nothingCarried}},
        {"empty sections", minimal + "[export]\n[import]\n", {nothingCarried}},
        {"ca_file with TLS", "[broker]\nurl = mqtts://h\nca_file = ca.pem\n[desk]\nid = a\n[export]\nA\n", {}},
        {"ca_file without TLS", "[broker]\nurl = mqtt://h\nca_file = ca.pem\n[desk]\nid = a\n[export]\nA\n", {caUnused}},
        {"both", "[broker]\nurl = mqtt://h:1, mqtt://g:2\nca_file = ca.pem\n[desk]\nid = a\n", {nothingCarried, caUnused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Warnings are worked out from the parsed configuration, so each text has to be acceptable
        // first; a refusal would throw here and fail the test.
        EXPECT_EQ(warningsOf(parseBridgeConfig(c.text)), c.warnings);
    }
}

TEST(BridgeConfig, EveryKeyOfTheTableHasAMeaning) {
    // Goes by the rows the table has: a new key is covered at once, but a row taken out goes
    // unnoticed here.
    for (const auto& key : bridgeConfigKeys) {
        SCOPED_TRACE(std::string(key.section) + "." + std::string(key.key));
        EXPECT_FALSE(key.meaning.empty());
        EXPECT_NE(key.set, nullptr);
        // Leaving out a required key is refused, so a default for it could never take effect. An
        // optional key may have an empty default.
        EXPECT_FALSE(key.required && !key.defaultValue.empty());
    }
}

TEST(BridgeConfig, PlainPasswordIsTheFilesFirstLine) {
    const auto file = std::filesystem::path(::testing::TempDir()) / "kvos_bridge_password.txt";
    // Binary mode keeps the CR LF as written, so the reader has to strip both. The unnamed stream
    // closes at the end of this statement, which puts the text on disk before it is read.
    std::ofstream(file, std::ios::binary) << "s3cret\r\nsecond line\n";
    EXPECT_EQ(readPlainPassword({file.string(), PasswordProtection::none}), "s3cret");
    // Checked while the file still exists, so that the exception comes from the protection asked
    // for and not from a missing file.
    EXPECT_THROW(readPlainPassword({file.string(), PasswordProtection::dpapi}), std::runtime_error);
    std::filesystem::remove(file);
    // The call that succeeded above has to throw once the file is gone, not give an empty
    // password.
    EXPECT_THROW(readPlainPassword({file.string(), PasswordProtection::none}), std::runtime_error);
}
