#pragma once
// The ftpcourier-ctl commands that talk to the configured FTP server.
#include <string>
#include <vector>

// "check [--trust]": connect, enter the folder, upload a probe, find its size, delete it.
// Changes no setting; --trust stores a certificate that is not verified as the pin.
// ARGS are the words after the command. Returns the exit status (0, 1, or 2 for usage).
int RunCheckCommand(const std::vector<std::string>& args);
// "ls [PATTERN]": list the configured remote folder.
int RunLsCommand(const std::vector<std::string>& args);
