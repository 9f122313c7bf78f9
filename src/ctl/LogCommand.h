#pragma once
// ftpcourier-ctl log: the program's activity log ($XDG_STATE_HOME/ftpcourier/activity.log).
#include "CtlCommon.h"

namespace ctl {

// log [--follow] [-n N]: the last N lines (default 20); --follow then prints new lines as
// they come (across a rotation) until interrupted, checking twice a second. Throws
// UsageError; a missing log prints nothing.
int RunLogCommand(const Args& args);

}  // namespace ctl
