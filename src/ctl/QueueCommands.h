#pragma once
// "ftpcourier-ctl queue init|add|list|failed|retry DIR ...": the upload queue
// DIR/FTPmdb.Data and its given-up pairs.
// Returns the exit status; throws UsageError (CtlCommon.h) or StoreError.

#include "CtlCommon.h"

namespace ctl {

int RunQueueCommand(const Args& args);

}  // namespace ctl
