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
    SettingsStore store(dir / "settings.db");
    const FtpConfig config = ReadFtpConfig(store);
    EXPECT_EQ(config.account.server, "");
    EXPECT_EQ(config.account.user, "");
    EXPECT_EQ(config.account.password, "");
    EXPECT_EQ(config.attempt.port, "21");
    EXPECT_EQ(ParsePort(config.attempt.port), 21);  // no "Pots": port 21
    EXPECT_EQ(config.attempt.remoteDir, "");
    EXPECT_EQ(config.autoConnect, "N");
    EXPECT_EQ(config.attempt.tlsMode, "");  // Auto
    EXPECT_EQ(config.attempt.tlsCaFile, "");
    EXPECT_EQ(config.attempt.tlsPin, "");
    EXPECT_TRUE(store.List().empty());  // reading created nothing
}

TEST(ReadFtpConfig, EachFieldComesFromItsKey) {
    testsupport::TempDir dir;
    SettingsStore store(dir / "settings.db");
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
    // Same key names under another application or section are not ours.
    store.WriteSetting("Other", keys::kConfigSection, keys::kServer, "wrong");
    store.WriteSetting(keys::kConfigApp, "Other", keys::kUser, "wrong");
    const FtpConfig config = ReadFtpConfig(store);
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
            EXPECT_EQ(ParsePort(r.pots), *r.port);
            continue;
        }
        try {
            ParsePort(r.pots);
            ADD_FAILURE() << "accepted";
        } catch (const BadSetting& e) {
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
            CheckServerName(r.server);
            CheckUserName(r.user);
        } catch (const BadSetting& e) {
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

// Before a connection is tried: the server, then the user, then the port; the first that
// cannot work is named, with the text the log and the state line show.
TEST(FtpConfigChecks, ConnectSettingsNameTheFirstThatCannotWork) {
    struct Row {
        const char *server, *user, *pots;
        std::optional<uint16_t> port;  // nullopt: BadSetting with TEXT
        const char* text;
    };
    const Row rows[] = {
        {"ftp.example.com", "rec", " 2121 ", 2121, ""},
        {"ftp.example.com", "", "", 21, ""},
        {"", "rec\r", "abc", std::nullopt, "setting \"Server\" is empty"},
        {"ftp.example.com", "rec\r", "abc", std::nullopt,
         "setting \"User\" (\"rec?\") holds a control character"},
        {"ftp.example.com", "rec", "abc", std::nullopt,
         "setting \"Pots\" (\"abc\") is not a port number from 1 to 65535"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.server) + "|" + r.user + "|" + r.pots));
        try {
            EXPECT_EQ(CheckConnectSettings(r.server, r.user, r.pots), r.port);
        } catch (const BadSetting& e) {
            EXPECT_FALSE(r.port);
            EXPECT_EQ(std::string(e.what()), r.text);
        }
    }
}

}  // namespace
