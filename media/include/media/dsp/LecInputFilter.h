// Band-limiting input filter of the line echo canceller (fourth order, fixed point).
#pragma once

#include <cstdint>

namespace Media {

struct LecInputFilter {
  int32_t a, b, c, d, e;
};

void LecInputFilterReset(LecInputFilter* f);
void LecInputFilterRun(LecInputFilter* f, const int16_t* in, int32_t* out, int n);

}  // namespace Media
