// The atomic delivery (cFTP::DeliverFile), folder creation and the idle check against the
// fixture server with its faults: what reaches the final name, what the client sent, and
// how each failure is counted.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "FtpTestSupport.h"

namespace ftptest {
namespace {

namespace fs = std::filesystem;
using Delivery = cFTP::Delivery;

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
    Delivery DeliverWatched(cFTP& ftp, const std::string& local, const std::string& remote,
                            const std::string& before = {}) {
        const std::string final = server->root() + "/" + remote;
        ftp.Yield = [&] {
            if (!fs::exists(final)) return;
            const std::string now = ReadFileBytes(final);
            if (now != before) ADD_FAILURE() << remote << " showed " << now.size() << " bytes";
        };
        const Delivery d = ftp.DeliverFile(local, remote);
        ftp.Yield = nullptr;
        return d;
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
          "DELE a.wav", "RNFR a.wav.ftpcourier-part", "RNTO a.wav"}},
    };
    const std::string data = Bytes(200 * 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartServer(row.serverArgs);
        cFTP ftp;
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
    cFTP ftp;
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
    EXPECT_NE(log[0].find("Server has no RNFR/RNTO"), std::string::npos) << log[0];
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
        cFTP ftp;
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
    cFTP ftp;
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
        cFTP ftp;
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
    cFTP ftp;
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
    cFTP ftp;
    Connect(ftp);
    WriteFileBytes(Local("rec"), Bytes(20000));
    int yields = 0;
    ftp.Yield = [&] {
        if (++yields != 10) return;
        std::ofstream(Local("rec"), std::ios::app) << "more audio";
    };
    EXPECT_EQ(Name(ftp.DeliverFile(Local("rec"), "rec.wav")), std::string("LocalChanged"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "File changed while it was sent: " + Local("rec"));
    EXPECT_EQ(FilesOn(server->root()), std::vector<std::string>{});
    ftp.Yield = nullptr;
    EXPECT_EQ(Name(ftp.DeliverFile(Local("rec"), "rec.wav")), std::string("Delivered"));
    EXPECT_TRUE(ReadFileBytes(server->root() + "/rec.wav") == ReadFileBytes(Local("rec")));
}

TEST_F(DeliveryTest, EnterFolderCreatesMissingLevels) {
    StartServer();
    cFTP ftp;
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
    cFTP ftp;
    Connect(ftp);
    EXPECT_FALSE(ftp.EnterFolder("/calls/2026"));
    const std::string message = ftp.GetLastErrorMessage();
    EXPECT_EQ(message.rfind("Cannot enter remote folder /calls/2026: 550 ", 0), 0u) << message;
    EXPECT_EQ(ftp.GetFTPDirectory(), "/");
}

TEST_F(DeliveryTest, CheckConnectionSeesAServerThatIsGone) {
    StartServer();
    cFTP ftp;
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
