// placeholder: ftpcourier-ctl
#include <cstdio>
int main() { std::fputs("ftpcourier-ctl: not built yet\n", stderr); return 1; }
