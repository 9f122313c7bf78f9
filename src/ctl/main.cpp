// ftpcourier-ctl: the companion's and the operator's way into the settings store, the
// upload queue and the configured FTP server. Exit status 0 on success, 2 on a usage
// error, 1 on any other failure; messages go to stderr.
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "ctl/CtlCommon.h"
#include "ctl/FtpCommands.h"
#include "ctl/QueueCommands.h"
#include "ctl/SettingsCommands.h"
#include "ftp/LogSink.h"
#include "store/AppPath.h"
#include "store/CoreDumps.h"
#include "store/Log.h"

namespace {

constexpr const char* kUsage =
    "usage: ftpcourier-ctl COMMAND [ARGS]\n"
    "  get APP SECTION KEY [DEFAULT]   print the value, or DEFAULT (empty if none)\n"
    "  set APP SECTION KEY VALUE\n"
    "  delete APP SECTION KEY\n"
    "  list [APP [SECTION]]            APP<TAB>SECTION<TAB>KEY<TAB>VALUE per key\n"
    "  configure [--server HOST] [--user NAME] [--password-stdin [--allow-empty-password]]\n"
    "            [--port N] [--path DIR] [--auto Y|N]\n"
    "  upload LOCAL REMOTE             ask the running program to send one file now\n"
    "  stop                            order the running program to exit\n"
    "  status                          the program's state, one \"key: value\" a line\n"
    "  queue init DIR                  create DIR/FTPmdb.Data\n"
    "  queue add DIR LOCAL REMOTE      append one pair to the queue\n"
    "  queue list DIR                  LOCAL<TAB>REMOTE per row, head first\n"
    "  check                           test the configured FTP server step by step\n"
    "  ls [PATTERN]                    list the configured remote folder\n";

using Command = int (*)(const ctl::Args&);

struct Entry {
    std::string_view name;
    Command run;
};

constexpr Entry kCommands[] = {
    {"get", ctl::RunGetCommand},
    {"set", ctl::RunSetCommand},
    {"delete", ctl::RunDeleteCommand},
    {"list", ctl::RunListCommand},
    {"configure", ctl::RunConfigureCommand},
    {"upload", ctl::RunUploadCommand},
    {"stop", ctl::RunStopCommand},
    {"status", ctl::RunStatusCommand},
    {"queue", ctl::RunQueueCommand},
    {"check", RunCheckCommand},
    {"ls", RunLsCommand},
};

Command Find(std::string_view name) {
    for (const Entry& e : kCommands) {
        if (e.name == name) return e.run;
    }
    return nullptr;
}

int Report(int status, const char* message) {
    std::fprintf(stderr, "ftpcourier-ctl: %s\n", message);
    return status;
}

// Runs the command and commits what it wrote, so that a failed commit is reported.
int Run(Command command, const ctl::Args& args) {
    try {
        const int status = command(args);
        ctl::ConfiguredStore().Flush();
        return status;
    } catch (const ctl::UsageError& e) {
        return Report(2, e.what());
    } catch (const std::exception& e) {
        return Report(1, e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // configure reads the password and check and ls log in with it.
    DisableCoreDumps();
    std::setlocale(LC_ALL, "");
    SetLogAppFolder(ExecutableFolder());  // the FTP client's log lines go beside the program
    ftp::SetLogSink([](std::string_view line) { WriteLog(std::string(line)); });
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const Command command = Find(name);
    if (command == nullptr) {
        std::fprintf(stderr, "ftpcourier-ctl: unknown command %s\n%s", argv[1], kUsage);
        return 2;
    }
    int status = Run(command, ctl::Args(argv + 2, argv + argc));
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        status = Report(1, "cannot write to stdout");
    }
    return status;
}
