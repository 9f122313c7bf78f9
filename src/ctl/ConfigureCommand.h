#pragma once
// ftpcourier-ctl configure: the program's configuration keys from options, checked as the
// program would check them, the password from stdin (never argv). Returns the exit status;
// throws UsageError (CtlCommon.h) or StoreError.

#include "CtlCommon.h"

namespace ctl {

int RunConfigureCommand(const Args& args);  // configure [--server HOST] ... (password on stdin)

}  // namespace ctl
