#include "left/Left.h"
#include "low/Low.h"
