#include "../desktop/include/desktop/StatusWindow.h"
