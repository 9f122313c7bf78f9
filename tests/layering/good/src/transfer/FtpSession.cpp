#include "FtpSession.h"
#include "ftp/Client.h"
#include "transfer/Session.h"
