#pragma once
// The ftpcourier-ctl commands on the settings store (configure: ConfigureCommand.h; status is
// in StatusCommand.cpp). Each takes the words after the command, returns the exit status, and
// throws UsageError (CtlCommon.h) or StoreError.

#include "CtlCommon.h"

namespace ctl {

int RunGetCommand(const Args& args);     // get APP SECTION KEY [DEFAULT]
int RunSetCommand(const Args& args);     // set APP SECTION KEY VALUE
int RunDeleteCommand(const Args& args);  // delete APP SECTION KEY
int RunListCommand(const Args& args);    // list [APP [SECTION]]
int RunUploadCommand(const Args& args);  // upload LOCAL REMOTE
int RunStopCommand(const Args& args);    // stop
int RunStatusCommand(const Args& args);  // status [--watch [--count N]]

}  // namespace ctl
