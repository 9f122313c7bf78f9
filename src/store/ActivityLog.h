#pragma once
// The activity log: one line per event of the run (connected, connect failed, login
// refused, a file sent or failed, a pair given up, a certificate pinned or changed), for
// the operator. Always on, unlike the diagnostic log of the application folder; bounded
// by rotation to one older file; every line also goes to stderr, so a systemd journal
// holds the same record. Owned by whoever writes it; one thread.
#include <cstdint>
#include <string>
#include <string_view>

class ActivityLog {
  public:
    // Writes to PATH (the folders are created, mode 0700, on the first line). Once the
    // file holds MAXBYTES or more, the next line first renames it to PATH + ".1",
    // replacing an older one. ECHO sends each line to stderr too.
    explicit ActivityLog(std::string path = DefaultPath(), int64_t maxBytes = kDefaultMaxBytes,
                         bool echo = true);

    // Appends "YYYY-MM-dd HH:mm:ss TEXT" (local time of the injected clock; TEXT as
    // PrintableLine() shows it: a CR or LF becomes a space, other control characters \xHH)
    // in UTF-8. Never throws; a line that cannot be written is dropped. Blocks only for the
    // local file write.
    void write(std::string_view text);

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
