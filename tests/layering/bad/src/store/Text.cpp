#include <courier/Courier.h>
