#include "ftp/Client.h"
#include "ftp/Transfer.h"
