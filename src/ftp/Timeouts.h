#pragma once
// How long the FTP library waits. Process-wide: set once by the program (tests shorten
// them); read by every connection at the start of each wait.
namespace ftp {

struct Timeouts {
    int resolveMs = 15000;  // a host name (not an address) to its addresses
    int connectMs = 15000;
    int replyMs = 30000;      // a whole reply, all its lines
    int dataMs = 30000;       // a data read or write without progress; the active-mode accept
    int idleCheckMs = 30000;  // NOOP before an operation on a connection idle this long
};

// Replaces the timeouts; any thread. Never blocks.
void SetTimeouts(const Timeouts& timeouts);
Timeouts GetTimeouts();

}  // namespace ftp
