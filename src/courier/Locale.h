#pragma once
// The system's default locale, as the locale number the program's language
// choice is built on.
#include <cstdint>

// The process locale (LC_ALL, else LC_MESSAGES, else LANG; an empty variable counts as
// unset) mapped to a locale number: zh_TW 1028, zh_HK 3076, zh_MO 5124, zh_CN 2052,
// zh_SG 4100, anything else 1033. Reads the environment only; never blocks.
int32_t SystemDefaultLCID();
