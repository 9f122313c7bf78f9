// What the client reads out of the server's replies (the data port of EPSV and PASV, the
// folder of a 257) and the password hidden in every server text it shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/HidePassword.h"
#include "ftp/ReplyParse.h"

namespace ftp {
namespace {

TEST(ServerText, HidePassword) {
    struct Row {
        const char* text;
        const char* password;
        const char* shown;
    };
    const std::vector<Row> rows = {
        {"530 Login incorrect for s3cret", "s3cret", "530 Login incorrect for ********"},
        {"s3cret and s3cret", "s3cret", "******** and ********"},
        {"nothing to hide", "s3cret", "nothing to hide"},
        {"any text", "", "any text"},
        // Overlapping occurrences leave no whole password behind.
        {"ababab", "abab", "********ab"},
        // A mask and the bytes beside it would spell the password again.
        {"aa**", "a**", "**************"},
        {"**ab", "**a", "********b"},
        {"x*a*", "*a", "x*********"},
        // A password of '*' alone cannot be told from the mask: masked once.
        {"pw: **", "**", "pw: ********"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.password);
        const std::string shown = HidePassword(r.text, r.password);
        EXPECT_EQ(shown, r.shown);
    }
}

TEST(ServerText, DataPortsAndQuotedFolder) {
    struct Port {
        const char* text;
        bool epsv;
        bool ok;
        uint16_t port;
    };
    const std::vector<Port> ports = {
        {"229 Entering Extended Passive Mode (|||50123|)\r\n", true, true, 50123},
        {"229 ok (!!!21!)\r\n", true, true, 21},
        {"229 ok (|||65536|)\r\n", true, false, 0},
        {"229 ok (|||0|)\r\n", true, false, 0},
        {"229 ok (|||123)\r\n", true, false, 0},
        {"227 Entering Passive Mode (127,0,0,1,195,80).\r\n", false, true, 50000},
        {"227 =10,1,2,3,4,5\r\n", false, true, 1029},
        {"227 (127,0,0,1,256,1)\r\n", false, false, 0},
        {"227 (127,0,0,1,0,0)\r\n", false, false, 0},
        {"227 (127,0,0,1,4)\r\n", false, false, 0},
        {"227 (127,0,0,1,4,x)\r\n", false, false, 0},
        {"227 (127, 0, 0, 1, 4, 1)\r\n", false, true, 1025},
        // 2^32 + 1 must not wrap around to 1.
        {"227 (127,0,0,1,4294967297,0)\r\n", false, false, 0},
        {"227 (127,0,0,1,1,4294967552)\r\n", false, false, 0},
        {"22", false, false, 0},
    };
    for (const auto& p : ports) {
        SCOPED_TRACE(p.text);
        uint16_t port = 0;
        EXPECT_EQ(p.epsv ? ParseEpsv(p.text, port) : ParsePasv(p.text, port), p.ok);
        if (p.ok) {
            EXPECT_EQ(port, p.port);
        }
    }
    struct Folder {
        const char* text;
        bool ok;
        const char* path;
    };
    const std::vector<Folder> folders = {
        {"257 \"/home/a\" is current\r\n", true, "/home/a"},
        {"257 \"/a \"\"b\"\" c\" created\r\n", true, "/a \"b\" c"},
        {"257 \"\"\r\n", true, ""},
        {"257 \"/unended\r\n", false, ""},
        {"257 no quotes\r\n", false, ""},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.text);
        std::string path;
        EXPECT_EQ(QuotedPath(f.text, path), f.ok);
        if (f.ok) {
            EXPECT_EQ(path, f.path);
        }
    }
}

}  // namespace
}  // namespace ftp
