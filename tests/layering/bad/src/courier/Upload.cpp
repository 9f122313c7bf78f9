#include "ftp/Client.h"
#include "transfer/FtpSession.h"
#include "transfer/Session.h"
