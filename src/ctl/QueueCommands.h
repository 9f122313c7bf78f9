#pragma once
// "ftpcourier-ctl queue init|add|list DIR ...": the upload queue DIR/FTPmdb.Data.
// Returns the exit status; throws UsageError (CtlCommon.h) or StoreError.

#include "ctl/CtlCommon.h"

namespace ctl {

int RunQueueCommand(const Args& args);

}  // namespace ctl
