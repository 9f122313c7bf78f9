#pragma once
// Where the FTP library writes its diagnostic lines (a trapped failure: its description
// followed by the method's name). Process-wide and the library's only hook: set once at
// start-up, before any FTP call, by the program and by ftpcourier-ctl. Unset, nothing is
// logged.
#include <functional>
#include <string_view>

namespace ftp {

// Replaces the sink; an empty function switches logging off. The sink is called under a
// lock, one line at a time, on the thread of the session that logs; it must not throw
// and must not log through the library itself.
void SetLogSink(std::function<void(std::string_view)> sink);
// Hands LINE to the sink, if one is set. Never throws.
void Log(std::string_view line) noexcept;

}  // namespace ftp
