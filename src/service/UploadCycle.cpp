// placeholder: Timer5 (one upload a tick)
#include "service/Form1.h"
void Form1::Timer5_Timer() {}
