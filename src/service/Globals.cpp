#include "service/Globals.h"

int32_t gLanguageBase = 0;
std::string gServerName;
bool gConnected = false;
bool gUploading = false;
int16_t gUploadFailures = 0;
double gUploadTotal = 0;
