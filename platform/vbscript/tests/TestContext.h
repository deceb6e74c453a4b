// A runtime context on a fixed clock (Friday 13 March 2020, 14:30:15) in a chosen locale.
#pragma once

#include "vbscript/RuntimeContext.h"

namespace VbsTest {

inline Vbs::SRuntimeContext MakeContext(uint32_t lcid = 1033) {
  Vbs::SRuntimeContext ctx;
  ctx.SetLocale(lcid);
  ctx.clock = [] { return 43903.0 + (14 * 3600 + 30 * 60 + 15) / 86400.0; };
  return ctx;
}

}  // namespace VbsTest
