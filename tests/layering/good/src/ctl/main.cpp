#include "CtlCommon.h"
#include "ftp/Client.h"
#include "store/Keys.h"
