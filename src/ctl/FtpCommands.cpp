// placeholder, replaced by the FTP commands
#include "ctl/FtpCommands.h"
#include <cstdio>
int RunCheckCommand(const std::vector<std::string>&) { std::fputs("check: not built yet\n", stderr); return 1; }
int RunLsCommand(const std::vector<std::string>&) { std::fputs("ls: not built yet\n", stderr); return 1; }
