// placeholder: Timer4 (connect attempts) and Timer2 (restart countdown)
#include "service/Form1.h"
void Form1::Timer4_Timer() {}
void Form1::Timer2_Timer() {}
