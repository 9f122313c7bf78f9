#pragma once
// The activity log: one line per event of the run (connected, connect failed, login
// refused, a file sent or failed, a pair given up, a certificate pinned or changed), for
// the operator. Always on, unlike the diagnostic log of the application folder; bounded
// by rotation to one older file; every line also goes to stderr, so a systemd journal
// holds the same record. Owned by whoever writes it; one thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// How much an event matters, as syslog's priorities, for the journal's filters
// (journalctl -p warning shows the refusals and the failures).
enum class Priority {
    Failure = 3,  // something that should have worked did not: an attempt, an upload, start-up
    Refusal = 4,  // the server said no (the login, a certificate), a pair or billing line was
                  // given up, a login without TLS (a warning)
    Info = 6,     // the rest
};

// True when stderr is the systemd journal: JOURNAL_STREAM names the device and inode of
// descriptor 2 (a child that inherited the variable with stderr elsewhere is not).
bool StderrIsJournal();

// One line on stderr (TEXT as PrintableLine() shows it): "ftpcourier: TEXT", or
// "<PRIORITY>TEXT" for the journal (which adds
// the name and the time itself). Never throws.
void ReportOnStderr(Priority priority, std::string_view text);

class ActivityLog {
  public:
    // Writes to PATH (the folders are created, mode 0700, on the first line). Once the
    // file holds MAXBYTES or more, the next line first renames it to PATH + ".1",
    // replacing an older one. ECHO sends each line to stderr too.
    explicit ActivityLog(std::string path = DefaultPath(), int64_t maxBytes = kDefaultMaxBytes,
                         bool echo = true);

    // Appends "YYYY-MM-dd HH:mm:ss TEXT" (local time of the injected clock; TEXT as
    // PrintableLine() shows it: a CR or LF becomes a space, other control characters \xHH)
    // in UTF-8; the echo on stderr is "ftpcourier: " and that line, or for the journal
    // TEXT alone after its priority ("<3>TEXT"). Never throws; a line that cannot be
    // written is dropped. Blocks only for the local file write.
    void write(std::string_view text, Priority priority = Priority::Info);

    const std::string& path() const { return path_; }

    // $XDG_STATE_HOME/ftpcourier/activity.log, $HOME/.local/state/... when it is unset,
    // empty or relative.
    static std::string DefaultPath();
    // The folder of DefaultPath(), for "open the log folder".
    static std::string DefaultFolder();

    static constexpr int64_t kDefaultMaxBytes = 1024 * 1024;

  private:
    std::string path_;
    int64_t maxBytes_;
    bool echo_;
};

}  // namespace store
