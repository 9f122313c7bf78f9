#include <QString>
#include <string>

#include <store/Keys.h>
#include "Private.h"
#include "transfer/Session.h"
