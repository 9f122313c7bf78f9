#pragma once
// Program-wide values of the service, set by start-up (Form1's constructor resets them).
#include <cstdint>
#include <string>

extern int32_t gLanguageBase;     // 1000 Simplified Chinese, 2000 Traditional, 3000 English
extern std::string gServerName;   // "Server" as configured, read once at start-up
extern bool gConnected;           // the upload cycle runs only while this is true
extern bool gUploading;           // an upload tick is in progress
extern int16_t gUploadFailures;   // failed transfers towards giving up the named pair
extern double gUploadTotal;       // successful uploads
