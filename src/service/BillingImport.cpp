// placeholder: TimerFile (billing-file import)
#include "service/Form1.h"
void Form1::TimerFile_Timer() {}
