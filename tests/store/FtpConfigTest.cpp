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
    EXPECT_EQ(config.server, "");
    EXPECT_EQ(config.user, "");
    EXPECT_EQ(config.password, "");
    EXPECT_EQ(config.port, "21");
    EXPECT_EQ(ParsePort(config.port), 21);  // no "Pots": port 21
    EXPECT_EQ(config.remoteDir, "");
    EXPECT_EQ(config.autoConnect, "N");
    EXPECT_EQ(config.tlsMode, "");  // Auto
    EXPECT_EQ(config.tlsCaFile, "");
    EXPECT_EQ(config.tlsPin, "");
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
    EXPECT_EQ(config.server, "ftp.example.com");
    EXPECT_EQ(config.user, "rec");
    EXPECT_EQ(config.password, "s3cret");
    EXPECT_EQ(config.port, " 2121x");  // as stored: ParsePort reads it
    EXPECT_EQ(config.remoteDir, "/in box");
    EXPECT_EQ(config.autoConnect, "Y");
    EXPECT_EQ(config.tlsMode, "Require");
    EXPECT_EQ(config.tlsCaFile, "/etc/ca.pem");
    EXPECT_EQ(config.tlsPin, "AB:CD");
}

TEST(ParsePort, LeadingNumberRoundedHalfToEvenInSixteenBits) {
    struct Row {
        const char* pots;
        std::optional<uint16_t> port;  // nullopt: overflow
    };
    const Row rows[] = {
        {"2121", 2121},
        {"2121x", 2121},
        {" 2121", 2121},
        {"21.5", 22},  // halves go to the even neighbour
        {"22.5", 22},
        {"2120.5", 2120},  // half up would give the odd 2121
        {"2121.5", 2122},
        {"21.4999", 21},
        {"22.5001", 23},
        {"", 0},  // 0: the FTP client connects to 21
        {"abc", 0},
        {"0", 0},
        {"-1", 65535},
        {"-32768", 32768},
        {"32767", 32767},
        {"-32768.5", 32768},  // to even: -32768, still in range
        {"32768", std::nullopt},
        {"32767.5", std::nullopt},  // to even: 32768
        {"-32769", std::nullopt},
        {"1e9", std::nullopt},
        {"99999", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.pots + "\"");
        if (r.port) {
            EXPECT_EQ(ParsePort(r.pots), *r.port);
            continue;
        }
        try {
            ParsePort(r.pots);
            ADD_FAILURE() << "no overflow";
        } catch (const std::overflow_error& e) {
            EXPECT_STREQ(e.what(), "Overflow");
        }
    }
}

}  // namespace
