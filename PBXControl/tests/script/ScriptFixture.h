// The script server's tests: the fakes, the virtual clock and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "PbxTestClock.h"
#include "ScriptFakes.h"
