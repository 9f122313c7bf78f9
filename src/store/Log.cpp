// placeholder, replaced by the store implementation
#include "store/Log.h"
void WriteLog(const std::string&) {}
