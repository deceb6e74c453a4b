#include "high/High.h"
#include "left/Left.h"
#include "right/Right.h"
