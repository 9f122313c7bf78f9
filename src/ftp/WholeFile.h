#pragma once
// Whole-file transfers in one call, without progress events: a local file sent to the
// server, a remote file fetched into a local one. Local file failures give the local kinds of
// ErrorText.h (ErrorKind::LocalFileMissing ...). Blocking: see Transfer.h.
#include <string>
#include <string_view>

#include "ftp/Result.h"

namespace ftp {

class Session;

// Sends LOCALPATH as REMOTENAME. The local file is opened first.
Result PutWholeFile(Session& session, const std::string& localPath, std::string_view remoteName,
                    bool binary);
// Fetches REMOTENAME into LOCALPATH, replacing it. The remote file is opened first: a
// local file is replaced only when there is something to replace it with.
Result GetWholeFile(Session& session, std::string_view remoteName, const std::string& localPath,
                    bool binary);

}  // namespace ftp
