#include "Transfer.h"
#include "ftp/Client.h"
