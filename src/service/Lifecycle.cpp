// placeholder: start-up, flag poll, shutdown
#include "service/Form1.h"
void Form1::Form_Load() {}
void Form1::Form_Unload() {}
void Form1::Timer1_Timer() {}
void Form1::UnloadWindow(int exitCode) { mAllowUnload = true; mExitCode = exitCode; mUnloaded = true; }
