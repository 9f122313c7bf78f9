// The atomic delivery (ftp::Client::DeliverFile), folder creation and the idle check against the
// fixture server with its faults: what reaches the final name, what the client sent, and
// how each failure is counted.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FtpTestSupport.h"
#include "NeedServer.h"
#include "Vsftpd.h"

namespace ftptest {
namespace {

namespace fs = std::filesystem;
using Delivery = ftp::Client::Delivery;

const char* Name(Delivery d) {
    switch (d) {
        case Delivery::Delivered:
            return "Delivered";
        case Delivery::Transient:
            return "Transient";
        case Delivery::Refused:
            return "Refused";
        case Delivery::LocalChanged:
            return "LocalChanged";
        case Delivery::LocalUnusable:
            return "LocalUnusable";
    }
    return "?";
}

// Every file below ROOT, relative names.
std::vector<std::string> FilesOn(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The commands of the server's log that start with one of PREFIXES, in order.
std::vector<std::string> Only(const std::vector<std::string>& commands,
                              std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    for (const std::string& c : commands) {
        for (const char* p : prefixes) {
            if (c.rfind(p, 0) == 0) {
                out.push_back(c);
                break;
            }
        }
    }
    return out;
}

class DeliveryTest : public FtpClientTest {
  protected:
    // Delivers LOCAL as REMOTE while checking, at every chunk, that the final name holds
    // nothing or exactly BEFORE (what it held before) and never a part of the new data.
    Delivery DeliverWatched(ftp::Client& ftp, const std::string& local, const std::string& remote,
                            const std::string& before = {}) {
        const std::string final = server->root() + "/" + remote;
        ftp.SetYieldHook([&] {
            if (!fs::exists(final)) return;
            const std::string now = ReadFileBytes(final);
            if (now != before) ADD_FAILURE() << remote << " showed " << now.size() << " bytes";
        });
        const Delivery d = ftp.DeliverFile(local, remote);
        ftp.SetYieldHook(nullptr);
        return d;
    }
    // Delivers 20 KiB files as a.wav, b.wav and c.wav: each must arrive whole.
    void DeliverThreeSmallFiles(ftp::Client& ftp) {
        for (const char* name : {"a", "b", "c"}) {
            WriteFileBytes(Local(name), Bytes(20 * 1024));
            EXPECT_EQ(Name(ftp.DeliverFile(Local(name), std::string(name) + ".wav")),
                      std::string("Delivered"))
                << name << ": " << ftp.GetLastErrorMessage();
        }
        EXPECT_EQ(FilesOn(server->root()), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_TRUE(ReadFileBytes(server->root() + "/" + name + ".wav") == Bytes(20 * 1024))
                << name;
        }
    }
};

TEST_F(DeliveryTest, FinalNameShowsOnlyWholeFiles) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        bool oldFileThere;                    // the final name holds an older file
        std::vector<std::string> transcript;  // STOR, SIZE, RNFR, RNTO, DELE sent
    };
    const std::string part = "STOR a.wav.ftpcourier-part";
    const std::vector<Row> rows = {
        {"plain",
         {},
         false,
         {part, "SIZE a.wav.ftpcourier-part", "RNFR a.wav.ftpcourier-part", "RNTO a.wav"}},
        {"over an old file",
         {},
         true,
         {part, "SIZE a.wav.ftpcourier-part", "RNFR a.wav.ftpcourier-part", "RNTO a.wav"}},
        {"no SIZE", {"--no-size"}, false, {part, "RNFR a.wav.ftpcourier-part", "RNTO a.wav"}},
        {"RNTO refused over an old file",
         {"--rnto-no-overwrite"},
         true,
         {part, "SIZE a.wav.ftpcourier-part", "RNFR a.wav.ftpcourier-part", "RNTO a.wav",
          "SIZE a.wav", "DELE a.wav", "RNFR a.wav.ftpcourier-part", "RNTO a.wav"}},
    };
    const std::string data = Bytes(200 * 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        Connect(ftp);
        WriteFileBytes(Local("a"), data);
        const std::string old = row.oldFileThere ? "old content" : "";
        if (row.oldFileThere) WriteFileBytes(server->root() + "/a.wav", old);
        const Delivery d = DeliverWatched(ftp, Local("a"), "a.wav", old);
        EXPECT_EQ(Name(d), std::string("Delivered")) << ftp.GetLastErrorMessage();
        EXPECT_TRUE(ReadFileBytes(server->root() + "/a.wav") == data);
        EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{"a.wav"});
        EXPECT_EQ(Only(server->commands(), {"STOR", "SIZE", "RNFR", "RNTO", "DELE", "REST"}),
                  row.transcript);
        EXPECT_TRUE(LogLines().empty());
    }
}

// Without RNFR/RNTO the file goes straight to its final name: said once in the log, and
// the later files skip the partial name.
TEST_F(DeliveryTest, ServerWithoutRenameGetsFinalNamesDirectly) {
    StartServer({"--no-rename"});
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("a"), "first");
    WriteFileBytes(Local("b"), "second");
    EXPECT_EQ(Name(ftp.DeliverFile(Local("a"), "a.wav")), std::string("Delivered"));
    EXPECT_EQ(Name(ftp.DeliverFile(Local("b"), "b.wav")), std::string("Delivered"));
    EXPECT_EQ(ReadFileBytes(server->root() + "/a.wav"), "first");
    EXPECT_EQ(ReadFileBytes(server->root() + "/b.wav"), "second");
    EXPECT_EQ(FilesOn(server->root()), (std::vector<std::string>{"a.wav", "b.wav"}));
    EXPECT_EQ(Only(server->commands(), {"STOR", "RNFR", "DELE"}),
              (std::vector<std::string>{"STOR a.wav.ftpcourier-part", "RNFR a.wav.ftpcourier-part",
                                        "DELE a.wav.ftpcourier-part", "STOR a.wav", "STOR b.wav"}));
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Server does not rename (RNFR: 500 "), std::string::npos) << log[0];
}

// A cut in the middle of the data leaves the partial file; the next attempt of the same
// file resumes it where the server has REST STREAM, and starts over where it has not.
TEST_F(DeliveryTest, AttemptAfterACutResumesThePartialFile) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        bool resumes;
    };
    const std::vector<Row> rows = {
        {"REST STREAM", {"--cut-first-stor", "100000"}, true},
        {"no REST", {"--cut-first-stor", "100000", "--no-rest"}, false},
    };
    const std::string data = Bytes(600 * 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        Connect(ftp);
        WriteFileBytes(Local("big"), data);
        EXPECT_EQ(Name(DeliverWatched(ftp, Local("big"), "big.wav")), std::string("Transient"));
        const std::string partial = server->root() + "/big.wav.ftpcourier-part";
        ASSERT_TRUE(fs::exists(partial));
        const auto kept = fs::file_size(partial);
        EXPECT_GE(kept, 100000u);
        EXPECT_LT(kept, data.size());
        EXPECT_FALSE(fs::exists(server->root() + "/big.wav"));
        // The session reopens by itself.
        EXPECT_EQ(Name(DeliverWatched(ftp, Local("big"), "big.wav")), std::string("Delivered"))
            << ftp.GetLastErrorMessage();
        EXPECT_TRUE(ReadFileBytes(server->root() + "/big.wav") == data);
        EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{"big.wav"});
        const auto rest = Only(server->commands(), {"REST"});
        if (row.resumes) {
            EXPECT_EQ(rest, std::vector<std::string>{"REST " + std::to_string(kept)});
        } else {
            EXPECT_TRUE(rest.empty());
        }
    }
}

// The partial file is trusted only for the local file as it was: after a change the
// attempt starts over.
TEST_F(DeliveryTest, ChangedLocalFileIsNotResumed) {
    StartServer({"--cut-first-stor", "100000"});
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("big"), Bytes(600 * 1000));
    ASSERT_EQ(Name(ftp.DeliverFile(Local("big"), "big.wav")), std::string("Transient"));
    const std::string changed = std::string(600 * 1000, 'z');
    WriteFileBytes(Local("big"), changed);
    EXPECT_EQ(Name(ftp.DeliverFile(Local("big"), "big.wav")), std::string("Delivered"));
    EXPECT_TRUE(ReadFileBytes(server->root() + "/big.wav") == changed);
    EXPECT_TRUE(Only(server->commands(), {"REST"}).empty());
}

TEST_F(DeliveryTest, FailuresAreCountedByWhatTheySayAboutTheFile) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        Delivery expected;
    };
    const std::vector<Row> rows = {
        {"550 to STOR", {"--stor-fail-code", "550"}, Delivery::Refused},
        {"553 to STOR", {"--stor-fail-code", "553"}, Delivery::Refused},
        {"451 to STOR", {"--stor-fail-code", "451"}, Delivery::Transient},
        {"452 to STOR", {"--stor-fail-code", "452"}, Delivery::Transient},
        {"530 to STOR", {"--stor-fail-code", "530"}, Delivery::Transient},
        {"552 after the data", {"--fail-after-data", "552"}, Delivery::Refused},
        {"452 after the data", {"--fail-after-data", "452"}, Delivery::Transient},
        {"426 data reset", {"--drop-data-after", "1000"}, Delivery::Transient},
        {"read-only account", {"--read-only"}, Delivery::Refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        Connect(ftp);
        WriteFileBytes(Local("f"), Bytes(50000));
        EXPECT_EQ(Name(DeliverWatched(ftp, Local("f"), "f.wav")), std::string(Name(row.expected)));
        EXPECT_FALSE(ftp.GetLastErrorMessage().empty());
        // A failure with the connection still up leaves nothing behind.
        EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{});
    }
}

TEST_F(DeliveryTest, LocalFileIsCheckedOnItsDescriptor) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    const std::string fifo = Local("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(Local("folder"));
    struct Row {
        std::string path;
        std::string message;
    };
    const std::vector<Row> rows = {
        {fifo, "Not a regular file: " + fifo + " (a FIFO)"},
        {Local("folder"), "Not a regular file: " + Local("folder") + " (a folder)"},
        {"/dev/null", "Not a regular file: /dev/null (a device)"},
        {Local("missing"), "File not found: " + Local("missing") + " (No such file or directory)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // A FIFO opened for reading without O_NONBLOCK would wait for a writer for good.
        EXPECT_EQ(Name(ftp.DeliverFile(row.path, "x.wav")), std::string("LocalUnusable"));
        EXPECT_EQ(ftp.GetLastErrorMessage(), row.message);
    }
    EXPECT_TRUE(Only(server->commands(), {"STOR"}).empty());
}

// A recording still being written: what was read is not passed off as the file.
TEST_F(DeliveryTest, FileThatGrowsDuringTheTransferIsNotDelivered) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("rec"), Bytes(20000));
    int yields = 0;
    ftp.SetYieldHook([&] {
        if (++yields != 10) return;
        std::ofstream(Local("rec"), std::ios::app) << "more audio";
    });
    EXPECT_EQ(Name(ftp.DeliverFile(Local("rec"), "rec.wav")), std::string("LocalChanged"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "File changed while it was sent: " + Local("rec"));
    EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{});
    ftp.SetYieldHook(nullptr);
    EXPECT_EQ(Name(ftp.DeliverFile(Local("rec"), "rec.wav")), std::string("Delivered"));
    EXPECT_TRUE(ReadFileBytes(server->root() + "/rec.wav") == ReadFileBytes(Local("rec")));
}

// The local file's size and modification time, as a journal keeps them.
struct LocalStat {
    int64_t size = 0, modifiedNs = 0;
};
LocalStat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The log lines that hold TEXT.
size_t LinesWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// A server that will not rename gets the files under their final names for the rest of the
// session, but a file already there is neither deleted nor stored over.
TEST_F(DeliveryTest, RefusedRenameNeverCostsAFileOnTheServer) {
    for (const char* code : {"550", "502"}) {
        SCOPED_TRACE(code);
        const size_t logged = LogLines().size();
        StartServer({"--refuse-rename", code});
        ftp::Client ftp;
        Connect(ftp);
        WriteFileBytes(server->root() + "/old.wav", "an older recording");
        WriteFileBytes(Local("old"), Bytes(30000));
        WriteFileBytes(Local("a"), Bytes(40000));
        const Delivery old = DeliverWatched(ftp, Local("old"), "old.wav", "an older recording");
        EXPECT_EQ(Name(old), std::string("Refused"));
        EXPECT_EQ(ftp.GetLastErrorMessage(),
                  "old.wav is on the server already, and the server does not rename: not stored "
                  "over it");
        EXPECT_EQ(Name(DeliverWatched(ftp, Local("a"), "a.wav")), std::string("Delivered"))
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(ReadFileBytes(server->root() + "/old.wav"), "an older recording");
        EXPECT_TRUE(ReadFileBytes(server->root() + "/a.wav") == Bytes(40000));
        EXPECT_EQ(FilesOn(server->root()), (std::vector<std::string>{"a.wav", "old.wav"}));
        // One RNFR, said once, with its RNTO pipelined behind it (refused in turn: nothing
        // was taken to rename); then STOR straight to the final name, its size checked.
        EXPECT_EQ(
            Only(server->commands(), {"STOR", "RNFR", "RNTO", "DELE", "SIZE"}),
            (std::vector<std::string>{
                "STOR old.wav.ftpcourier-part", "SIZE old.wav.ftpcourier-part",
                "RNFR old.wav.ftpcourier-part", "RNTO old.wav", "DELE old.wav.ftpcourier-part",
                "SIZE old.wav", "SIZE a.wav", "STOR a.wav", "SIZE a.wav"}));
        const auto log = LogLines();
        ASSERT_EQ(log.size(), logged + 1);
        EXPECT_NE(log.back().find("Server does not rename (RNFR: " + std::string(code) + " "),
                  std::string::npos)
            << log.back();
        // A new session asks again.
        Connect(ftp);
        WriteFileBytes(Local("b"), "b");
        EXPECT_EQ(Name(ftp.DeliverFile(Local("b"), "b.wav")), std::string("Delivered"));
        EXPECT_EQ(Only(server->commands(), {"RNFR"}).size(), 2u);
        EXPECT_EQ(LogLines().size(), logged + 2);
    }
}

// A cut during a direct STOR: what it left under the final name is this program's own and
// goes before the next attempt sends the file whole (it is not taken for another's file).
TEST_F(DeliveryTest, CutDirectUploadIsReplacedByTheNextAttempt) {
    StartServer({"--refuse-rename", "550", "--cut-first-stor", "50000"});
    ftp::Client ftp;
    Connect(ftp);
    const std::string data = Bytes(200000);
    WriteFileBytes(Local("a"), data);
    std::vector<std::string> outcomes;
    for (int attempt = 0; attempt < 3; ++attempt) {
        outcomes.push_back(Name(ftp.DeliverFile(Local("a"), "a.wav")));
    }
    // The partial file's cut, the direct STOR's cut, the whole file.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Transient", "Transient", "Delivered"}));
    EXPECT_TRUE(ReadFileBytes(server->root() + "/a.wav") == data);
    EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{"a.wav"});
    const auto commands = server->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE a.wav"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR a.wav"), 2);
}

// A 500 to one RNTO after the server took the RNFR is one odd reply: the server does
// rename, and later cuts must not leave a part of a file under its final name.
TEST_F(DeliveryTest, OneOddRntoReplyKeepsThePartialNames) {
    StartServer({"--rnto-500-first", "--cut-first-stor", "131072"});
    ftp::Client ftp;
    Connect(ftp);
    for (const char* name : {"r1", "r2"}) {
        SCOPED_TRACE(name);
        const std::string remote = std::string(name) + ".wav";
        const std::string data = Bytes(302000);
        WriteFileBytes(Local(name), data);
        Delivery d = Delivery::Transient;
        for (int attempt = 0; attempt < 4 && d != Delivery::Delivered; ++attempt) {
            d = DeliverWatched(ftp, Local(name), remote);
            EXPECT_NE(Name(d), std::string("Refused")) << ftp.GetLastErrorMessage();
            const std::string final = server->root() + "/" + remote;
            if (fs::exists(final)) {
                EXPECT_EQ(fs::file_size(final), data.size());
            }
        }
        EXPECT_EQ(Name(d), std::string("Delivered")) << ftp.GetLastErrorMessage();
        EXPECT_TRUE(ReadFileBytes(server->root() + "/" + remote) == data);
    }
    const auto commands = server->commands();
    for (const char* direct : {"STOR r1.wav", "STOR r2.wav"}) {
        EXPECT_EQ(std::count(commands.begin(), commands.end(), direct), 0) << direct;
    }
    EXPECT_TRUE(LogLines().empty());
}

// The commands of each read the server made from the control connection (--mark-reads),
// from the first STOR of LOCAL on: one entry per round trip the client waited for.
std::vector<std::vector<std::string>> ReadsFrom(const std::vector<std::string>& commands,
                                                const std::string& firstStor) {
    std::vector<std::vector<std::string>> reads;
    bool started = false;
    for (const std::string& c : commands) {
        if (c == firstStor) started = true;
        if (!started) continue;
        if (c == "<read>") {
            reads.emplace_back();
        } else if (!reads.empty()) {
            reads.back().push_back(c);
        } else {
            reads.push_back({c});
        }
    }
    return reads;
}

// Per file: RNFR and RNTO in one write with the next file's EPSV behind them, so that the
// STOR of the next file needs no EPSV of its own (the SIZE before them: see
// SmallUploadsWaitForNoReplyBeforeTheirData). A server that drops what comes with the
// first command of a read gets everything in lock-step after one new connection; the
// files arrive all the same.
TEST_F(DeliveryTest, RenameAndNextDataConnectionArePipelinedWhereTheServerTakesIt) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        std::vector<std::vector<std::string>> second;  // the reads of the second file's rename
        int logins;
    };
    const std::vector<Row> rows = {
        {"pipelining", {"--mark-reads"}, {{"RNFR b.wav.ftpcourier-part", "RNTO b.wav", "EPSV"}}, 1},
        {"lock-step",
         {"--mark-reads", "--one-command-per-read"},
         {{"RNFR b.wav.ftpcourier-part"}, {"RNTO b.wav"}, {"EPSV"}},
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        Connect(ftp);
        DeliverThreeSmallFiles(ftp);
        const auto commands = server->commands();
        auto reads = ReadsFrom(commands, "RNFR b.wav.ftpcourier-part");
        ASSERT_GE(reads.size(), row.second.size());
        reads.resize(row.second.size());
        EXPECT_EQ(reads, row.second);
        EXPECT_EQ(Only(commands, {"USER"}).size(), static_cast<size_t>(row.logins));
    }
}

// What the server got of NAME's upload before its 226 (--note-transfers): from the entry
// after the 226 before its STOR up to its own 226.
std::vector<std::string> BeforeItsVerdict(const std::vector<std::string>& commands,
                                          const std::string& name) {
    const auto stor = std::find(commands.begin(), commands.end(), "STOR " + name);
    if (stor == commands.end()) return {};
    const auto from = std::find(std::make_reverse_iterator(stor), commands.rend(), "<226>").base();
    return {from, std::find(stor, commands.end(), "<226>")};
}

bool Holds(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// A small upload's data goes right behind its STOR (plain connections: the server holds
// the STOR 0.3 s, and the data is there before it takes it), and its SIZE right behind the
// data, where the server takes pipelined commands; it waits for the 150 over TLS, where
// the data connection's handshake starts only then.
TEST_F(DeliveryTest, SmallUploadsWaitForNoReplyBeforeTheirData) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        bool tls;
        bool early;       // the data came before the server took the STOR
        bool sizeBehind;  // the SIZE came before the 226
        int logins;
    };
    const TestCertificate cert = Certificate("self");
    const std::vector<Row> rows = {
        {"plain", {}, false, true, true, 1},
        // The 226 held a moment: on a busy machine the end of the TLS data and the SIZE
        // behind it may otherwise reach the server in either order.
        {"TLS",
         {"--tls-cert", cert.serverPem, "--tls-require-reuse", "--slow-226", "0.3"},
         true,
         false,
         true,
         1},
        {"lock-step", {"--one-command-per-read"}, false, true, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--slow-stor", "0.3", "--note-transfers"};
        args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
        StartServer(args);
        ftp::Client ftp;
        if (row.tls) ftp.SetTlsSettings(ftp::TlsSettings{ftp::TlsMode::Auto, "", "", {}});
        Connect(ftp);
        DeliverThreeSmallFiles(ftp);
        const auto commands = server->commands();
        for (const char* name : {"b", "c"}) {
            const auto before =
                BeforeItsVerdict(commands, std::string(name) + ".wav.ftpcourier-part");
            ASSERT_FALSE(before.empty()) << name;
            EXPECT_EQ(Holds(before, "<early data>"), row.early) << name;
            EXPECT_EQ(Holds(before, std::string("SIZE ") + name + ".wav.ftpcourier-part"),
                      row.sizeBehind)
                << name;
        }
        EXPECT_EQ(Only(commands, {"USER"}).size(), static_cast<size_t>(row.logins));
    }
}

// A SIZE sent behind the data counts only when answered after the 226, and then only when
// it matches; else the size is asked again alone and decides. The faults hit the names
// that start with "a", after a first file "w" (whose rename finds pipelining working).
TEST_F(DeliveryTest, ASizeSentBehindTheDataTakesAFileOnlyWhenToldAfterTheVerdict) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        std::vector<std::string> attempts;  // of a.wav, until it is delivered or given up
        std::string error;                  // in the first failure's text
        bool behindAfter;                   // b.wav's SIZE still goes behind its data
        int logins;
        int sizesOfA;  // SIZE commands of a.wav.ftpcourier-part
    };
    const std::vector<Row> rows = {
        {"answered before the 226, the file halved after it",
         {"--answer-before-226", "--keep-half-of", "a"},
         {"Transient", "Transient"},
         "Size check failed: a.wav.ftpcourier-part holds 10240 bytes on the server, the file 20480",
         false,
         1,
         3},
        {"answered before the 226", {"--answer-before-226"}, {"Delivered"}, "", false, 1, 2},
        {"a wrong size", {"--size-off", "a=1"}, {"Transient"}, "holds 20481 bytes", true, 1, 2},
        // The 226 came: the size is asked again on a new connection.
        {"a cut between the 226 and the SIZE",
         {"--cut-after-226", "a"},
         {"Delivered"},
         "",
         true,
         2,
         2},
        {"the STOR refused after its data",
         {"--refuse-stor", "a=553"},
         {"Refused"},
         "refused starting to send a.wav.ftpcourier-part: 553",
         true,
         1,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each 226 held a moment, so that b.wav's SIZE, sent right behind its data, reaches
        // the server before it on a slow (sanitizer) build too.
        std::vector<std::string> args = {"--note-transfers", "--slow-226", "0.3"};
        args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
        StartServer(args);
        ftp::Client ftp;
        Connect(ftp);
        for (const char* name : {"w", "a", "b"}) WriteFileBytes(Local(name), Bytes(20 * 1024));
        ASSERT_EQ(Name(ftp.DeliverFile(Local("w"), "w.wav")), std::string("Delivered"))
            << ftp.GetLastErrorMessage();
        std::vector<std::string> attempts;
        std::string firstError;
        for (size_t i = 0; i < row.attempts.size(); ++i) {
            attempts.push_back(Name(ftp.DeliverFile(Local("a"), "a.wav")));
            if (attempts.back() != std::string("Delivered") && firstError.empty()) {
                firstError = ftp.GetLastErrorMessage();
            }
        }
        EXPECT_EQ(attempts, row.attempts);
        EXPECT_NE(firstError.find(row.error), std::string::npos) << firstError;
        // Never a part under the final name; never the file without the check's answer.
        const bool delivered = row.attempts.back() == "Delivered";
        EXPECT_EQ(fs::exists(server->root() + "/a.wav"), delivered);
        if (delivered) {
            EXPECT_TRUE(ReadFileBytes(server->root() + "/a.wav") == Bytes(20 * 1024));
        }
        EXPECT_EQ(Name(ftp.DeliverFile(Local("b"), "b.wav")), std::string("Delivered"))
            << ftp.GetLastErrorMessage();
        const auto commands = server->commands();
        EXPECT_EQ(Holds(BeforeItsVerdict(commands, "b.wav.ftpcourier-part"),
                        "SIZE b.wav.ftpcourier-part"),
                  row.behindAfter);
        EXPECT_EQ(Only(commands, {"SIZE a.wav.ftpcourier-part"}).size(),
                  static_cast<size_t>(row.sizesOfA));
        EXPECT_EQ(Only(commands, {"USER"}).size(), static_cast<size_t>(row.logins));
    }
}

// A server that drops the data sent before it took the STOR (pyftpdlib itself does) gets
// the file again at once, its data after the 150, on a new connection; no failure is
// counted, and the rest of the session waits for the 150.
TEST_F(DeliveryTest, DataDroppedBeforeTheStorIsSentAgainAfterIt) {
    StartServer({"--drop-early-data", "--slow-stor", "0.2", "--note-transfers"});
    ftp::Client ftp;
    Connect(ftp);
    for (const char* name : {"a", "b"}) {
        WriteFileBytes(Local(name), Bytes(20 * 1024));
        EXPECT_EQ(Name(ftp.DeliverFile(Local(name), std::string(name) + ".wav")),
                  std::string("Delivered"))
            << name << ": " << ftp.GetLastErrorMessage();
        EXPECT_TRUE(ReadFileBytes(server->root() + "/" + name + ".wav") == Bytes(20 * 1024));
    }
    const auto commands = server->commands();
    EXPECT_EQ(Only(commands, {"STOR a.wav.ftpcourier-part"}).size(), 2u);
    EXPECT_EQ(Only(commands, {"STOR b.wav.ftpcourier-part"}).size(), 1u);
    EXPECT_EQ(Only(commands, {"USER"}).size(), 2u);
    EXPECT_EQ(LinesWith(LogLines(), "Server dropped an upload's data sent before its reply"), 1u);
}

// No final name is another pair's temporary name, and a name too long for the suffix gets
// a short temporary name in its own folder.
TEST_F(DeliveryTest, TemporaryNamesNeitherCollideNorOverflow) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    for (const std::string reserved :
         {"x.wav.ftpcourier-part", "sub/ftpcourier-part-0123456789abcdef"}) {
        WriteFileBytes(Local("r"), "reserved");
        EXPECT_EQ(Name(ftp.DeliverFile(Local("r"), reserved)), std::string("Refused"));
        EXPECT_NE(ftp.GetLastErrorMessage().find("Remote name " + reserved +
                                                 " has the form of the program's temporary"),
                  std::string::npos)
            << ftp.GetLastErrorMessage();
    }
    fs::create_directory(server->root() + "/sub");
    struct Row {
        std::string remote;
        std::string partialStor;  // the STOR that carried the data
    };
    const std::string n239(235, 'n'), n249(245, 'm'), n255(251, 'k');
    const std::vector<Row> rows = {
        {"x.wav", "STOR x.wav.ftpcourier-part"},
        {n239 + ".wav", "STOR " + n239 + ".wav.ftpcourier-part"},
        {n249 + ".wav", "STOR " + ftp::Client::PartialName(n249 + ".wav")},
        {"sub/" + n255 + ".wav", "STOR " + ftp::Client::PartialName("sub/" + n255 + ".wav")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.remote.size());
        WriteFileBytes(Local("f"), row.remote);
        EXPECT_EQ(Name(ftp.DeliverFile(Local("f"), row.remote)), std::string("Delivered"))
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(ReadFileBytes(server->root() + "/" + row.remote), row.remote);
        EXPECT_EQ(Only(server->commands(), {"STOR"}).back(), row.partialStor);
    }
    EXPECT_EQ(ftp::Client::PartialName("sub/" + n255 + ".wav").rfind("sub/ftpcourier-part-", 0),
              0u);
    EXPECT_EQ(ftp::Client::PartialName(n249 + ".wav").size(), 32u);
    EXPECT_NE(ftp::Client::PartialName(n249 + ".wav"), ftp::Client::PartialName(n249 + ".mp3"));
    std::vector<std::string> all = {n239 + ".wav", n249 + ".wav", "sub/" + n255 + ".wav", "x.wav"};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(FilesOn(server->root()), all);
}

// A new recording renamed onto the path during the upload: the old one is not passed off
// as sent, and the next attempt sends the new one.
TEST_F(DeliveryTest, FileReplacedByRenameDuringTheUploadIsNotDelivered) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    const std::string path = Local("rec");
    WriteFileBytes(path, Bytes(300000));
    const std::string newer = std::string(350000, 'n');
    WriteFileBytes(Local("rec.new"), newer);
    int yields = 0;
    ftp.SetYieldHook([&] {
        if (++yields == 100) {
            ASSERT_EQ(std::rename(Local("rec.new").c_str(), path.c_str()), 0);
        }
    });
    EXPECT_EQ(Name(ftp.DeliverFile(path, "rec.wav")), std::string("LocalChanged"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "File changed while it was sent: " + path);
    EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{});
    EXPECT_TRUE(Only(server->commands(), {"RNFR"}).empty());
    ftp.SetYieldHook(nullptr);
    EXPECT_EQ(Name(ftp.DeliverFile(path, "rec.wav")), std::string("Delivered"));
    EXPECT_TRUE(ReadFileBytes(server->root() + "/rec.wav") == newer);
}

// Without SIZE the size comes from a listing: a server that keeps half of each file and
// answers 226 gets nothing delivered. Where no size can be read at all, that is said once
// per session.
TEST_F(DeliveryTest, SizeIsCheckedWithoutSize) {
    struct Row {
        std::vector<std::string> serverArgs;
        const char* asked;  // the command that told the size
    };
    ftp::Client ftp;
    for (const Row& row : {Row{{"--no-size", "--keep-half"}, "MLST r1.wav.ftpcourier-part"},
                           Row{{"--no-size", "--no-mlsd", "--keep-half"}, "LIST"}}) {
        SCOPED_TRACE(row.asked);
        StartServer(row.serverArgs);
        Connect(ftp);
        for (const char* name : {"r1.wav", "r2.wav", "r3.wav", "r4.wav"}) {
            SCOPED_TRACE(name);
            WriteFileBytes(Local("f"), Bytes(100000));
            EXPECT_EQ(Name(ftp.DeliverFile(Local("f"), name)), std::string("Transient"));
            EXPECT_EQ(ftp.GetLastErrorMessage(),
                      std::string("Size check failed: ") + name +
                          ".ftpcourier-part holds 50000 bytes on the server, the file 100000");
        }
        EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{});
        EXPECT_TRUE(Only(server->commands(), {"RNFR"}).empty());
        EXPECT_EQ(Only(server->commands(), {"MLST", "MLSD", "LIST"}).front(), row.asked);
    }

    StartServer({"--no-size", "--no-list"});
    Connect(ftp);
    for (const char* name : {"a.wav", "b.wav"}) {
        WriteFileBytes(Local("f"), name);
        EXPECT_EQ(Name(ftp.DeliverFile(Local("f"), name)), std::string("Delivered"));
    }
    EXPECT_EQ(LinesWith(LogLines(), "cannot verify sizes on this server"), 1u);
    Connect(ftp);
    EXPECT_EQ(Name(ftp.DeliverFile(Local("f"), "c.wav")), std::string("Delivered"));
    EXPECT_EQ(LinesWith(LogLines(), "cannot verify sizes on this server"), 2u);
}

// Sizes past 2 GiB: a partial file of 2 GiB is resumed at its end, only the rest is sent,
// and the sizes agree. Both files are sparse.
TEST_F(DeliveryTest, FileOfMoreThanTwoGibibytesResumesAboveTwoGibibytes) {
    StartServer();
    constexpr int64_t kKept = int64_t{1} << 31;
    const std::string tail = Bytes(5000);
    const std::string path = Local("huge");
    WriteFileBytes(path, "");
    ASSERT_EQ(truncate(path.c_str(), kKept), 0);
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary).seekp(kKept) << tail;
    const std::string partial = server->root() + "/" + ftp::Client::PartialName("huge.wav");
    WriteFileBytes(partial, "");
    ASSERT_EQ(truncate(partial.c_str(), kKept), 0);
    const LocalStat local = StatOf(path);
    ASSERT_EQ(local.size, kKept + static_cast<int64_t>(tail.size()));

    ftp::Client ftp;
    Connect(ftp);
    std::vector<std::pair<int64_t, int64_t>> events;
    ftp.SetProgressHandler([&](int64_t& c, int64_t& t) { events.emplace_back(c, t); });
    ftp.ExpectPartial("huge.wav", local.size, local.modifiedNs);
    EXPECT_EQ(Name(ftp.DeliverFile(path, "huge.wav")), std::string("Delivered"))
        << ftp.GetLastErrorMessage();
    EXPECT_EQ(ftp.LastResumeOffset(), kKept);
    EXPECT_EQ(Only(server->commands(), {"REST", "STOR", "SIZE"}),
              (std::vector<std::string>{"SIZE huge.wav.ftpcourier-part", "REST 2147483648",
                                        "STOR huge.wav.ftpcourier-part",
                                        "SIZE huge.wav.ftpcourier-part"}));
    const std::string final = server->root() + "/huge.wav";
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(final)), local.size);
    std::ifstream got(final, std::ios::binary);
    got.seekg(kKept);
    std::string there(tail.size(), '\0');
    got.read(there.data(), static_cast<std::streamsize>(there.size()));
    EXPECT_TRUE(there == tail);
    struct stat st {};
    ASSERT_EQ(stat(final.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 16 * 1024 * 1024);  // still sparse
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), std::make_pair(kKept + 255, local.size));
    EXPECT_EQ(events.back(), std::make_pair(local.size, local.size));
}

// After a restart the journal seeds the cut: a new object resumes the partial file of the
// unchanged local file, and starts over for a changed one.
TEST_F(DeliveryTest, ExpectedPartialIsResumedByANewObject) {
    struct Row {
        const char* name;
        bool changeLocal;
    };
    for (const Row& row : {Row{"unchanged", false}, Row{"changed", true}}) {
        SCOPED_TRACE(row.name);
        StartServer({"--cut-first-stor", "100000"});
        const std::string data = Bytes(600 * 1000);
        WriteFileBytes(Local("big"), data);
        const LocalStat before = StatOf(Local("big"));
        {
            ftp::Client first;
            Connect(first);
            ASSERT_EQ(Name(first.DeliverFile(Local("big"), "big.wav")), std::string("Transient"));
        }
        const auto kept =
            static_cast<int64_t>(fs::file_size(server->root() + "/big.wav.ftpcourier-part"));
        const std::string sent = row.changeLocal ? std::string(500 * 1000, 'c') : data;
        if (row.changeLocal) WriteFileBytes(Local("big"), sent);
        ftp::Client second;
        Connect(second);
        second.ExpectPartial(" big.wav ", before.size, before.modifiedNs);
        EXPECT_EQ(Name(second.DeliverFile(Local("big"), "big.wav")), std::string("Delivered"))
            << second.GetLastErrorMessage();
        EXPECT_TRUE(ReadFileBytes(server->root() + "/big.wav") == sent);
        EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{"big.wav"});
        if (row.changeLocal) {
            EXPECT_EQ(second.LastResumeOffset(), 0);
            EXPECT_TRUE(Only(server->commands(), {"REST"}).empty());
        } else {
            EXPECT_EQ(second.LastResumeOffset(), kept);
            EXPECT_EQ(Only(server->commands(), {"REST"}),
                      std::vector<std::string>{"REST " + std::to_string(kept)});
        }
        // The next delivery starts from the beginning again.
        WriteFileBytes(Local("small"), "small");
        EXPECT_EQ(Name(second.DeliverFile(Local("small"), "small.wav")), std::string("Delivered"));
        EXPECT_EQ(second.LastResumeOffset(), 0);
    }
}

// Debian's vsftpd: with renames denied, a file already there survives and the others
// arrive under their final names; with renames, a name too long for the suffix goes
// through a short temporary name (vsftpd refuses names over 255 bytes).
// vsftpd reads no command while an upload runs and leaves data that comes before its STOR
// in the socket: over plain FTP and over TLS the session keeps sending the SIZE behind the
// data (and, plain, the data behind the STOR); nothing falls back.
TEST_F(DeliveryTest, VsftpdTakesTheSizeBehindTheDataAndTheDataBehindTheStor) {
    if (const std::string missing = Vsftpd::Unavailable(); !missing.empty()) {
        const char* required = std::getenv("FTPCOURIER_REQUIRE_VSFTPD");
        if (required && std::string(required) == "1") FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    const TestCertificate cert = Certificate("vsftpd");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Vsftpd vsftpd(cert, /*implicitTls=*/false, /*ipv6=*/false,
                      tls ? "" : "force_local_logins_ssl=NO\nforce_local_data_ssl=NO\n");
        ftp::Client ftp;
        ftp.SetTlsSettings(
            {tls ? ftp::TlsMode::Require : ftp::TlsMode::Off, cert.certificate, {}, {}});
        ftp.SetModePassive();
        ftp.SetTransferBinary();
        ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", vsftpd.user(), vsftpd.password(),
                                       static_cast<uint16_t>(vsftpd.port())))
            << ftp.GetLastErrorMessage();
        std::vector<std::string> names;
        for (int i = 0; i < 5; ++i) {
            const std::string name = "v" + std::to_string(i) + ".wav";
            WriteFileBytes(Local(name), Bytes(20 * 1024 + static_cast<size_t>(i)));
            EXPECT_EQ(Name(ftp.DeliverFile(Local(name), name)), std::string("Delivered"))
                << ftp.GetLastErrorMessage() << vsftpd.log();
            EXPECT_TRUE(ReadFileBytes(vsftpd.root() + "/" + name) ==
                        Bytes(20 * 1024 + static_cast<size_t>(i)));
            names.push_back(name);
        }
        EXPECT_EQ(FilesOn(vsftpd.root()), names);
        const auto log = LogLines();
        EXPECT_EQ(LinesWith(log, "Server answered a command sent behind"), 0u);
        EXPECT_EQ(LinesWith(log, "Server dropped an upload's data"), 0u);
        // One login: nothing made the session start over.
        size_t logins = 0;
        for (size_t at = 0; (at = vsftpd.log().find("\"PASS ", at)) != std::string::npos; ++at) {
            ++logins;
        }
        EXPECT_EQ(logins, 1u) << vsftpd.log();
    }
}

TEST_F(DeliveryTest, VsftpdKeepsItsFilesAndTakesLongNames) {
    FTPTEST_NEED_VSFTPD();
    const TestCertificate cert = Certificate("vsftpd");
    const std::string longName = std::string(245, 'v') + ".wav";
    struct Row {
        const char* config;
        std::string remote;
        Delivery expectedOld;  // of old.wav, which is on the server already
    };
    const std::vector<Row> rows = {
        {"cmds_denied=RNFR,RNTO\n", "a.wav", Delivery::Refused},
        {"", longName, Delivery::Delivered},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        Vsftpd vsftpd(cert, /*implicitTls=*/false, /*ipv6=*/false, row.config);
        const std::string old = vsftpd.root() + "/old.wav";
        WriteFileBytes(old, "an older recording");
        const passwd* user = getpwnam(vsftpd.user().c_str());
        ASSERT_TRUE(user && chown(old.c_str(), user->pw_uid, user->pw_gid) == 0);
        ftp::Client ftp;
        ftp.SetTlsSettings({ftp::TlsMode::Require, cert.certificate, {}, {}});
        ftp.SetModePassive();
        ftp.SetTransferBinary();
        ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", vsftpd.user(), vsftpd.password(),
                                       static_cast<uint16_t>(vsftpd.port())))
            << ftp.GetLastErrorMessage();
        WriteFileBytes(Local("old"), Bytes(70000));
        WriteFileBytes(Local("new"), Bytes(90000));
        EXPECT_EQ(Name(ftp.DeliverFile(Local("old"), "old.wav")), Name(row.expectedOld))
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(Name(ftp.DeliverFile(Local("new"), row.remote)), std::string("Delivered"))
            << ftp.GetLastErrorMessage() << vsftpd.log();
        EXPECT_TRUE(ReadFileBytes(vsftpd.root() + "/" + row.remote) == Bytes(90000));
        EXPECT_TRUE(ReadFileBytes(old) == (row.expectedOld == Delivery::Refused
                                               ? std::string("an older recording")
                                               : Bytes(70000)));
        std::vector<std::string> all = {row.remote, "old.wav"};
        std::sort(all.begin(), all.end());
        EXPECT_EQ(FilesOn(vsftpd.root()), all);
        EXPECT_EQ(vsftpd.log().find("\"DELE old.wav\""), std::string::npos) << vsftpd.log();
    }
}

TEST_F(DeliveryTest, EnterFolderCreatesMissingLevels) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    fs::create_directory(server->root() + "/calls");
    EXPECT_TRUE(ftp.EnterFolder("/calls/2026/01")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ftp.GetFTPDirectory(), "/calls/2026/01");
    WriteFileBytes(Local("f"), "f");
    EXPECT_EQ(Name(ftp.DeliverFile(Local("f"), "f.wav")), std::string("Delivered"));
    EXPECT_EQ(ReadFileBytes(server->root() + "/calls/2026/01/f.wav"), "f");
    EXPECT_EQ(Only(server->commands(), {"MKD"}),
              (std::vector<std::string>{"MKD /calls", "MKD /calls/2026", "MKD /calls/2026/01"}));
    EXPECT_TRUE(ftp.EnterFolder("deeper/still")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ftp.GetFTPDirectory(), "/calls/2026/01/deeper/still");
    EXPECT_TRUE(ftp.EnterFolder("/"));
}

TEST_F(DeliveryTest, FolderThatCannotBeMadeNamesItselfAndTheReply) {
    StartServer({"--read-only"});
    ftp::Client ftp;
    Connect(ftp);
    EXPECT_FALSE(ftp.EnterFolder("/calls/2026"));
    const std::string message = ftp.GetLastErrorMessage();
    EXPECT_EQ(message.rfind("Cannot enter remote folder /calls/2026: 550 ", 0), 0u) << message;
    EXPECT_EQ(ftp.GetFTPDirectory(), "/");
}

TEST_F(DeliveryTest, CheckConnectionSeesAServerThatIsGone) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    EXPECT_TRUE(ftp.CheckConnection());
    EXPECT_EQ(Only(server->commands(), {"NOOP"}), std::vector<std::string>{"NOOP"});
    server->stop();
    EXPECT_FALSE(ftp.CheckConnection());
    EXPECT_FALSE(ftp.GetLastErrorMessage().empty());
    // Back again: the next check reopens the session.
    server->restart();
    EXPECT_TRUE(ftp.CheckConnection()) << ftp.GetLastErrorMessage();
}

}  // namespace
}  // namespace ftptest
