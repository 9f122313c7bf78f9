// The fault soak: many uploads of varied sizes through the real upload cycle while the
// fixture server cuts connections and refuses at random points and is restarted under
// running transfers. At the end every file is on the server, byte-identical under its
// final name, or in FtpFailed with its reason; nothing else is on the server; the counts
// add up. It runs with one session and with three (the extra sessions under the same
// faults). FTPCOURIER_SOAK_FILES sets the number of files (200 by default, as in CI);
// FTPCOURIER_SOAK_SEED the fault pattern.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "SandboxFixture.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "store/Text.h"
#include "support/Files.h"
#include "support/Sql.h"

namespace couriertest {
namespace {

namespace fs = std::filesystem;

int EnvNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// The "Sessions" setting.
class SoakTest : public SandboxTest, public ::testing::WithParamInterface<int> {};

TEST_P(SoakTest, EveryFileArrivesWholeOrIsHeldWithItsReason) {
    const int files = EnvNumber("FTPCOURIER_SOAK_FILES", 200);
    const int seed = EnvNumber("FTPCOURIER_SOAK_SEED", 1);
    const std::string faultLog = tempDir_ + "/faults.log";
    // Names starting "deny-" are refused for good (a folder the account may not write).
    ftptest::FtpServer server({.args = {"--chaos", std::to_string(seed), "--fault-log", faultLog,
                                        "--refuse-stor", "deny-=550", "--note-logins"}});
    store::WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions,
                        std::to_string(GetParam()));
    Connect(server);

    std::mt19937 random(static_cast<unsigned>(seed));
    std::map<std::string, std::string> expected;  // remote name -> content
    std::set<std::string> denied;
    std::vector<Pair> toName;
    const std::size_t edgeSizes[] = {0, 1, 254, 255, 256, 65536};
    for (int i = 0; i < files; ++i) {
        const bool deny = random() % 40 == 0;
        const std::string remote = (deny ? "deny-" : "call-") + std::to_string(i) + ".wav";
        std::size_t size = random() % 4 == 0 ? edgeSizes[random() % 6] : random() % 400000;
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(random());
        const std::string local = MakeLocalFile(remote, content);
        // One in five named by the companion in the middle of a transfer, the rest queued.
        if (random() % 5 == 0) {
            toName.emplace_back(local, remote);
        } else {
            Enqueue(local, remote);
        }
        if (deny) denied.insert(remote);
        expected[remote] = content;
    }

    // Under running transfers: restarts (about one every 40 files) and the companion naming
    // its next file as it does, once the program took its last one ("Timer5" back at
    // "False"), while the backlog drains.
    int restarts = 0;
    std::set<std::string> restartCuts;  // the remote names under way at a restart
    auto progress = courier_->session()->GetProgressHandler();
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        if (current <= 0 || current >= total) return;
        if (random() % 16000 == 0) {
            // Every session's connection is cut: a rename under way in any of them may be
            // done and its reply lost.
            for (const testsupport::SqlRow& row :
                 testsupport::ExecSql(appDir_ + "FTPmdb.Data", "SELECT nowData FROM InTransfer")) {
                restartCuts.insert(store::TrimSpaces(row[0].value_or("")));
            }
            server.restart();
            ++restarts;
        }
        if (!toName.empty() && random() % 400 == 0 && Flag(keys::kUploadRequest) != "True") {
            SetNamedPair(toName.back().first, toName.back().second);
            toName.pop_back();
        }
    });
    for (int round = 0; round < files * 2; ++round) {
        Drain(files * 60);
        if (toName.empty()) break;
        SetNamedPair(toName.back().first, toName.back().second);
        toName.pop_back();
    }
    courier_->session()->SetProgressHandler(progress);

    // What arrived, what was given up, and nothing else.
    std::set<std::string> failedNames;
    for (const auto& row : FailedRows()) {
        failedNames.insert(row[1]);
        EXPECT_TRUE(denied.count(row[1])) << row[1] << " given up: " << row[3];
        EXPECT_NE(row[3].find("550 "), std::string::npos) << row[1] << ": " << row[3];
    }
    int delivered = 0, wrong = 0;
    for (const auto& [remote, content] : expected) {
        if (denied.count(remote)) {
            EXPECT_TRUE(failedNames.count(remote)) << remote;
            EXPECT_FALSE(fs::exists(server.root() + "/" + remote)) << remote;
            continue;
        }
        const bool there = fs::exists(server.root() + "/" + remote);
        const bool whole = testsupport::ReadFileBytes(server.root() + "/" + remote) == content;
        EXPECT_TRUE(whole) << remote;
        delivered += whole;
        wrong += there && !whole;
    }
    std::vector<std::string> onServer = ServerFiles(server);
    std::vector<std::string> deliveredNames;
    for (const auto& [remote, content] : expected) {
        if (!denied.count(remote)) deliveredNames.push_back(remote);
    }
    EXPECT_EQ(onServer, deliveredNames);
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(NamedPair(), Pair("", ""));
    EXPECT_EQ(Flag(keys::kTotal), std::to_string(delivered));

    // The figures: the faults the server injected, the retries and duplicates the client
    // made of them.
    std::map<std::string, int> faults;
    std::set<std::string> renameCuts;
    {
        std::istringstream in(testsupport::ReadFileBytes(faultLog));
        for (std::string kind, name; in >> kind >> name;) {
            ++faults[kind.starts_with("421-") ? "421" : kind];
            if (kind == "cut-after-rnto") renameCuts.insert(name);
        }
    }
    int stors = 0, duplicates = 0, logins = 0;
    std::set<std::string> stored;
    std::map<std::string, int> renames;
    for (const std::string& c : server.commands()) {
        if (c.starts_with("<logins ")) logins = std::max(logins, std::stoi(c.substr(8)));
        if (c.starts_with("STOR ")) {
            ++stors;
            stored.insert(c.substr(5));
        }
        if (c.starts_with("RNTO ")) ++renames[c.substr(5)];
    }
    for (const auto& [name, n] : renames) {
        if (n < 2) continue;
        ++duplicates;
        // Only a rename whose reply was lost may be done twice.
        EXPECT_TRUE(renameCuts.count(name) || restartCuts.count(name))
            << name << " renamed " << n << " times";
    }
    const int cuts = faults["cut-data"] + faults["cut-after-data"] + faults["cut-after-rnto"] +
                     faults["421"] + restarts;
    const int lost = files - delivered - static_cast<int>(failedNames.size());
    std::printf(
        "soak: files %d (delivered %d, given up %zu), cuts %d (during data %d, after data %d, "
        "after rename %d, 421 %d, restarts %d), refusals 451 %d, retries %d, duplicates %d, "
        "lost %d, wrong content %d, sessions at once %d\n",
        files, delivered, failedNames.size(), cuts, faults["cut-data"], faults["cut-after-data"],
        faults["cut-after-rnto"], faults["421"], restarts, faults["refuse-451"],
        stors - static_cast<int>(stored.size()), duplicates, lost, wrong, logins);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(cuts, 0);  // the soak soaked
}

INSTANTIATE_TEST_SUITE_P(Sessions, SoakTest, ::testing::Values(1, 3),
                         [](const auto& info) { return "Sessions" + std::to_string(info.param); });

}  // namespace
}  // namespace couriertest
