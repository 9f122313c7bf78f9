// ftpcourier-ctl: the companion's and the operator's way into the settings store, the
// upload queue, the configured FTP server and the activity log. Exit status 0 on success,
// 2 on a usage error, 1 on any other failure; messages go to stderr.
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "ConfigureCommand.h"
#include "CtlCommon.h"
#include "FtpCommands.h"
#include "LogCommand.h"
#include "QueueCommands.h"
#include "SettingsCommands.h"
#include "ftp/LogSink.h"
#include "store/CoreDumps.h"
#include "store/Log.h"
#include "store/Version.h"

namespace {

// One command's synopsis and what it does, for the usage text and "help COMMAND".
struct Help {
    std::string_view name, synopsis, text;
};

constexpr Help kHelp[] = {
    {"get", "get APP SECTION KEY [DEFAULT]", "print the value, or DEFAULT (empty if none)"},
    {"set", "set APP SECTION KEY VALUE", "write one value (never a password)"},
    {"delete", "delete APP SECTION KEY", "remove one key; no error when it does not exist"},
    {"list", "list [APP [SECTION]]", "one line per key: APP<TAB>SECTION<TAB>KEY<TAB>VALUE"},
    {"configure",
     "configure [--server HOST] [--user NAME] [--password-stdin [--allow-empty-password]]\n"
     "            [--port N] [--path DIR] [--auto Y|N]\n"
     "            [--tls off|auto|require|implicit] [--ca-file PATH] [--pin HEX] [--unpin]\n"
     "            [--sessions N]",
     "write the program's FTP configuration; the password is read from stdin (at a\n"
     "    terminal without echo); an empty one only with --allow-empty-password;\n"
     "    --sessions: control connections a backlog may use, 1 to 8"},
    {"upload", "upload [--replace] LOCAL REMOTE",
     "ask the program to send one file now; refused while the request slot still holds\n"
     "    a file the program has not taken yet, unless --replace"},
    {"stop", "stop", "order the running program to exit; with nothing running, says so"},
    {"status", "status [--keys | --json] [--watch [--count N]]",
     "the program's state in words: running, connection (with the next attempt), uploads\n"
     "    paused or on, the file being sent, queue, given up, last error, TLS, application\n"
     "    folder; --keys the raw state keys, one \"key: value\" a line (Running: first, then\n"
     "    AppFolder, queue, givenUp, transfer); --json one JSON object; --watch redraws it\n"
     "    every second until Ctrl-C"},
    {"queue",
     "queue init [DIR] | queue add [--no-check] [DIR] LOCAL REMOTE | queue list [--json] [DIR]\n"
     "            | queue failed [--json] [DIR] | queue retry [DIR] [LOCAL]",
     "create DIR/FTPmdb.Data; append one pair (LOCAL must be an existing file named by an\n"
     "    absolute path unless --no-check); list the pairs, LOCAL<TAB>REMOTE, head first;\n"
     "    list the given-up pairs, LOCAL<TAB>REMOTE<TAB>ATTEMPTS<TAB>FAILEDAT<TAB>ERROR; move\n"
     "    given-up pairs (all, or LOCAL's) back to the end of the queue and print how many;\n"
     "    --json: one JSON array of objects. DIR defaults to the application folder (status\n"
     "    shows it); retry takes a lone word that names a folder as DIR"},
    {"check", "check [--trust]",
     "test the configured server step by step (connect, folder, upload, size, delete);\n"
     "    passed steps on stdout, the failed one on stderr; changes no setting, but with\n"
     "    --trust pins a certificate that is not verified"},
    {"ls", "ls [PATTERN]",
     "list the configured remote folder, one line per entry:\n"
     "    NAME<TAB>SIZE in bytes<TAB>LAST-WRITE (YYYY-MM-dd HH:mm:ss, local)<TAB>d (folder) or -"},
    {"log", "log [--follow] [-n N] [--json]",
     "the last N lines (20) of the activity log; --follow waits for more until Ctrl-C;\n"
     "    --json: one JSON object a line"},
};

constexpr const char* kUsageTail =
    "  help [COMMAND] | --help        this text, or one command's\n"
    "  --version                      the version\n"
    "Settings store: $XDG_CONFIG_HOME/ftpcourier/settings.db ($HOME/.config/... by default).\n"
    "Activity log: $XDG_STATE_HOME/ftpcourier/activity.log ($HOME/.local/state/... by default).\n"
    "Exit status: 0 on success, 2 for a usage error, 1 for any other failure; messages go to\n"
    "stderr.\n";

std::string Usage() {
    std::string text = "usage: ftpcourier-ctl COMMAND [ARGS]\n";
    for (const Help& h : kHelp) {
        std::string line = "  " + std::string(h.synopsis);
        text += line + "\n";
    }
    return text + kUsageTail;
}

const Help* FindHelp(std::string_view name) {
    for (const Help& h : kHelp) {
        if (h.name == name) return &h;
    }
    return nullptr;
}

int PrintOut(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// help, --help, help COMMAND, COMMAND --help.
int RunHelp(std::string_view command) {
    if (command.empty()) return PrintOut(Usage());
    const Help* h = FindHelp(command);
    if (h == nullptr) {
        std::fprintf(stderr, "ftpcourier-ctl: unknown command %.*s (see ftpcourier-ctl --help)\n",
                     static_cast<int>(command.size()), command.data());
        return 2;
    }
    return PrintOut("usage: ftpcourier-ctl " + std::string(h->synopsis) + "\n  " +
                    std::string(h->text) + "\n");
}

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
    {"log", ctl::RunLogCommand},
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

// Runs the command and commits what it wrote, so that a failed commit is reported. A
// usage error is one line with where to read more.
int Run(std::string_view name, Command command, const ctl::Args& args) {
    try {
        const int status = command(args);
        ctl::ConfiguredStore().Flush();
        return status;
    } catch (const ctl::UsageError& e) {
        std::string message = e.what();
        for (char& c : message) {
            if (c == '\n') c = ' ';
        }
        std::erase(message, '\r');
        std::fprintf(stderr, "ftpcourier-ctl: %s (see ftpcourier-ctl %.*s --help)\n",
                     message.c_str(), static_cast<int>(name.size()), name.data());
        return 2;
    } catch (const std::exception& e) {
        return Report(1, e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // configure reads the password and check and ls log in with it.
    store::DisableCoreDumps();
    std::setlocale(LC_ALL, "");
    store::SetLogAppFolder(
        ctl::DefaultAppFolder());  // the FTP client's log lines go where the program logs
    ftp::SetLogSink([](std::string_view line) { store::WriteLog(std::string(line)); });
    if (argc < 2) {
        std::fputs(Usage().c_str(), stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") {
        if (argc > 3) {
            std::fputs("usage: ftpcourier-ctl help [COMMAND]\n", stderr);
            return 2;
        }
        return RunHelp(argc == 3 ? argv[2] : "");
    }
    if (name == "--version") return PrintOut("ftpcourier-ctl " FTPCOURIER_VERSION "\n");
    const Command command = Find(name);
    if (command == nullptr) {
        std::fprintf(stderr, "ftpcourier-ctl: unknown command %s (see ftpcourier-ctl --help)\n",
                     argv[1]);
        return 2;
    }
    if (argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
        return RunHelp(name);
    }
    int status = Run(name, command, ctl::Args(argv + 2, argv + argc));
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        status = Report(1, "cannot write to stdout");
    }
    return status;
}
