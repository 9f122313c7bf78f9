// The program's FTP configuration read from a real settings file, and the "Pots" rule.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "store/FtpConfig.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/Sql.h"
#include "support/TempDir.h"

namespace {

TEST(ReadFtpConfig, MissingKeysGiveTheProgramsDefaults) {
    testsupport::TempDir dir;
    store::SettingsStore store(dir / "settings.db");
    const store::FtpConfig config = store::ReadFtpConfig(store);
    EXPECT_EQ(config.account.server, "");
    EXPECT_EQ(config.account.user, "");
    EXPECT_EQ(config.account.password, "");
    EXPECT_EQ(config.attempt.port, "21");
    EXPECT_EQ(store::ParsePort(config.attempt.port), 21);  // no "Pots": port 21
    EXPECT_EQ(config.attempt.remoteDir, "");
    EXPECT_EQ(config.autoConnect, "N");
    EXPECT_EQ(config.attempt.tlsMode, "");  // Auto
    EXPECT_EQ(config.attempt.tlsCaFile, "");
    EXPECT_EQ(config.attempt.tlsPin, "");
    EXPECT_EQ(config.attempt.sessions, "");
    EXPECT_EQ(store::ParseSessions(config.attempt.sessions), 2);  // no "Sessions": two
    EXPECT_TRUE(store.List().empty());                            // reading created nothing
}

TEST(ReadFtpConfig, EachFieldComesFromItsKey) {
    testsupport::TempDir dir;
    store::SettingsStore store(dir / "settings.db");
    // Stored by the companion, in its own letter case.
    auto write = [&store](const char* key, const char* value) {
        store.WriteSetting("velto ftp client", "SETTINGS", key, value);
    };
    write("server", "ftp.example.com");
    write("USER", "rec");
    write("password", "s3cret");
    write("POTS", " 2121x");
    write("path", "/in box");
    write("autoft", "Y");
    store.WriteSetting("FTPCOURIER", "tls", "mode", "Require");
    store.WriteSetting("ftpcourier", "TLS", "CAFILE", "/etc/ca.pem");
    store.WriteSetting("ftpcourier", "TLS", "Pin", "AB:CD");
    store.WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kTlsMode, "Off");
    store.WriteSetting("FTPCOURIER", "transfer", "SESSIONS", "5");
    store.WriteSetting("ftpcourier", "TLS", keys::kSessions, "7");  // another section
    // Same key names under another application or section are not ours.
    store.WriteSetting("Other", keys::kConfigSection, keys::kServer, "wrong");
    store.WriteSetting(keys::kConfigApp, "Other", keys::kUser, "wrong");
    const store::FtpConfig config = store::ReadFtpConfig(store);
    EXPECT_EQ(config.account.server, "ftp.example.com");
    EXPECT_EQ(config.account.user, "rec");
    EXPECT_EQ(config.account.password, "s3cret");
    EXPECT_EQ(config.attempt.port,
              " 2121x");  // as stored: ParsePort reads it (and refuses this one)
    EXPECT_EQ(config.attempt.remoteDir, "/in box");
    EXPECT_EQ(config.autoConnect, "Y");
    EXPECT_EQ(config.attempt.tlsMode, "Require");
    EXPECT_EQ(config.attempt.tlsCaFile, "/etc/ca.pem");
    EXPECT_EQ(config.attempt.tlsPin, "AB:CD");
    EXPECT_EQ(config.attempt.sessions, "5");
}

// Every port from 1 to 65535 is used as given; anything else names the setting.
TEST(ParsePort, WholeNumbersFromOneTo65535AsGiven) {
    struct Row {
        const char* pots;
        std::optional<uint16_t> port;  // nullopt: BadSetting
    };
    const Row rows[] = {
        {"2121", 2121},
        {" 2121 ", 2121},
        {"1", 1},
        {"32767", 32767},
        {"32768", 32768},  // no 16-bit overflow
        {"65535", 65535},
        {"0021", 21},
        {"", 21},  // empty: the default
        {"   ", 21},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"99999", std::nullopt},
        {"-1", std::nullopt},
        {"abc", std::nullopt},
        {"2121x", std::nullopt},
        {"21.5", std::nullopt},
        {"1e3", std::nullopt},
        {"+21", std::nullopt},
        {"21 21", std::nullopt},
        {"\x1b[2J21", std::nullopt},
        {"000000021", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.pots + "\"");
        if (r.port) {
            EXPECT_EQ(store::ParsePort(r.pots), *r.port);
            continue;
        }
        try {
            store::ParsePort(r.pots);
            ADD_FAILURE() << "accepted";
        } catch (const store::BadSetting& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("setting \"Pots\"", 0), 0u) << text;
            EXPECT_NE(text.find("1 to 65535"), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        }
    }
}

TEST(FtpConfigChecks, ServerAndUserNamesThatCannotWorkAreNamed) {
    struct Row {
        const char* server;
        const char* user;
        const char* named;  // nullptr: accepted
    };
    const Row rows[] = {
        {"ftp.example.com", "rec", nullptr},
        {"127.0.0.1", "user with spaces", nullptr},  // servers do take such user names
        {"::1", "", nullptr},
        {"", "rec", "Server"},
        {"ftp example.com", "rec", "Server"},
        {"ftp.example.com\r\n", "rec", "Server"},
        {"ftp.example.com\t", "rec", "Server"},
        {"ftp.example.com", "rec\r\nDELE x", "User"},
        {"ftp.example.com", "rec\x7f", "User"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.server) + "|" + r.user));
        std::string named;
        try {
            store::CheckServerName(r.server);
            store::CheckUserName(r.user);
        } catch (const store::BadSetting& e) {
            named = e.what();
        }
        if (r.named == nullptr) {
            EXPECT_EQ(named, "");
        } else {
            EXPECT_EQ(named.rfind("setting \"" + std::string(r.named) + "\"", 0), 0u) << named;
            EXPECT_EQ(named.find_first_of("\r\n\t\x7f"), std::string::npos) << named;
        }
    }
}

// Before a connection is tried: the server, the user, the password, the port, the folder
// and the TLS keys; the first that cannot work is named, with the text the log and the
// state line show. A value one byte past its bound is refused, one at the bound is not.
TEST(FtpConfigChecks, ConnectSettingsNameTheFirstThatCannotWork) {
    const std::string host255 = std::string(251, 'h') + ".org", host256 = "h" + host255;
    const std::string kb(1024, 'x'), kbPlus(1025, 'x'), mb(1 << 20, 'x');
    struct Row {
        store::FtpAccount account;
        store::FtpAttemptSettings attempt;
        std::optional<uint16_t> port;  // nullopt: BadSetting with TEXT
        std::string text;
    };
    const auto ok = [](std::string server = "ftp.example.com", std::string user = "rec") {
        return store::FtpAccount{std::move(server), std::move(user), "pw"};
    };
    const auto at = [](std::string pots, std::string dir = "", std::string mode = "",
                       std::string ca = "", std::string pin = "", std::string sessions = "") {
        return store::FtpAttemptSettings{std::move(pots),
                                         std::move(dir),
                                         std::move(mode),
                                         std::move(ca),
                                         std::move(pin),
                                         std::move(sessions),
                                         {},
                                         {},
                                         {}};
    };
    const Row rows[] = {
        {ok(), at(" 2121 "), 2121, ""},
        {ok("ftp.example.com", ""), at(""), 21, ""},
        {ok("", "rec\r"), at("abc"), std::nullopt, "setting \"Server\" is empty"},
        {ok("ftp.example.com", "rec\r"), at("abc"), std::nullopt,
         "setting \"User\" (\"rec?\") holds a control character"},
        {ok(), at("abc"), std::nullopt,
         "setting \"Pots\" (\"abc\") is not a port number from 1 to 65535"},
        // The bounds: nothing of a long value is shown, and the password never.
        {ok(host255), at("21"), 21, ""},
        {ok(host256), at("21"), std::nullopt, "setting \"Server\" is longer than 255 bytes (256)"},
        {ok(mb), at("21"), std::nullopt, "setting \"Server\" is longer than 255 bytes (1048576)"},
        {ok("ftp.example.com", kb), at("21", kb, "require", kb, kb), 21, ""},
        {ok("ftp.example.com", kbPlus), at("21"), std::nullopt,
         "setting \"User\" is longer than 1024 bytes (1025)"},
        {{"ftp.example.com", "rec", mb},
         at("21"),
         std::nullopt,
         "setting \"Password\" is longer than 1024 bytes (1048576)"},
        {ok(), at("21", mb), std::nullopt, "setting \"PatH\" is longer than 1024 bytes (1048576)"},
        {ok(), at("21", "", mb), std::nullopt,
         "setting \"Mode\" is longer than 1024 bytes (1048576)"},
        {ok(), at("21", "", "", kbPlus), std::nullopt,
         "setting \"CAFile\" is longer than 1024 bytes (1025)"},
        {ok(), at("21", "", "", "", kbPlus), std::nullopt,
         "setting \"Pin\" is longer than 1024 bytes (1025)"},
        // The mode: the four names in any letter case, nothing trimmed.
        {ok(), at("21", "", "iMpLiCiT"), 21, ""},
        {ok(), at("21", "", "Require "), std::nullopt,
         "setting \"Mode\" (\"Require \") is not Off, Auto, Require or Implicit"},
        {ok(), at("21", "", "TLS"), std::nullopt,
         "setting \"Mode\" (\"TLS\") is not Off, Auto, Require or Implicit"},
        {ok(), at("21", "", "Off\n"), std::nullopt,
         "setting \"Mode\" (\"Off?\") is not Off, Auto, Require or Implicit"},
        // The sessions come last: every other setting is named before them.
        {ok(), at("21", "", "", "", "", " 8 "), 21, ""},
        {ok(), at("21", "", "", "", "", "9"), std::nullopt,
         "setting \"Sessions\" (\"9\") is not a number from 1 to 8"},
        {ok(), at("abc", "", "", "", "", "9"), std::nullopt,
         "setting \"Pots\" (\"abc\") is not a port number from 1 to 65535"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text.empty() ? r.attempt.tlsMode : r.text);
        try {
            EXPECT_EQ(store::CheckConnectSettings(r.account, r.attempt), r.port);
        } catch (const store::BadSetting& e) {
            EXPECT_FALSE(r.port) << e.what();
            EXPECT_EQ(std::string(e.what()), r.text);
        }
    }
}

// How many control connections a backlog may use: one digit from 1 to 8, used as given.
TEST(ParseSessions, OneDigitFromOneToEight) {
    struct Row {
        const char* text;
        std::optional<int> sessions;  // nullopt: BadSetting
    };
    const Row rows[] = {
        {"1", 1},
        {"2", 2},
        {"8", 8},
        {" 3 ", 3},
        {"", 2},
        {"  ", 2},
        {"0", std::nullopt},
        {"9", std::nullopt},
        {"-1", std::nullopt},
        {"02", std::nullopt},
        {"2.5", std::nullopt},
        {"two", std::nullopt},
        {"10", std::nullopt},
        {"+2", std::nullopt},
        {"\x1b[2J", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
        try {
            const int sessions = store::ParseSessions(r.text);
            EXPECT_EQ(std::optional<int>(sessions), r.sessions);
        } catch (const store::BadSetting& e) {
            EXPECT_FALSE(r.sessions) << e.what();
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("setting \"Sessions\"", 0), 0u) << text;
            EXPECT_NE(text.find("1 to 8"), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        }
    }
}

}  // namespace
