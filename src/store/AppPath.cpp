// placeholder, replaced by the store implementation
#include "store/AppPath.h"
std::string gAppPath;
std::string ExecutableFolder() { return "./"; }
