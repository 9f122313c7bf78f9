// placeholder, replaced by the sockets layer
#include "desktop/Sockets.h"
void SocketsInitialize() {}
void SocketsCleanup() {}
std::string GetHostAddress(const std::string&) { return {}; }
