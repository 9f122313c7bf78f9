#pragma once

namespace store {

// The password sits in the process's memory while it runs (the login needs it): a core
// dump would put it on disk, readable by whoever collects crash dumps.

// Turns core dumps off for this process: RLIMIT_CORE 0 (soft and hard) and not dumpable
// (PR_SET_DUMPABLE 0, which also keeps other processes of the user from attaching to it
// or reading its memory). False when either setting was refused. Call once at the start
// of main(), before the password is read. Never blocks.
bool DisableCoreDumps();

}  // namespace store
