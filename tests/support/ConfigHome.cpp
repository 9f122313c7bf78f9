#include "support/ConfigHome.h"

#include <stdlib.h>

namespace testsupport {

ConfigHome::ConfigHome(std::string folder) : folder_(std::move(folder)) {
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ + "/data").c_str(), 1);
}

// /dev/null is no folder: nothing can be created below it.
ConfigHome::~ConfigHome() {
    ::setenv("XDG_CONFIG_HOME", "/dev/null", 1);
    ::setenv("XDG_STATE_HOME", "/dev/null", 1);
    ::setenv("XDG_DATA_HOME", "/dev/null", 1);
}

}  // namespace testsupport
