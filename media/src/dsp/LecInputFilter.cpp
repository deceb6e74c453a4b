#include "media/dsp/LecInputFilter.h"

namespace Media {

namespace {
// The state can only grow as far as 16-bit input drives it; 64-bit intermediates keep the products
// defined whatever the input.
int32_t Narrow(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}
}  // namespace

void LecInputFilterReset(LecInputFilter* f) { *f = LecInputFilter{0, 0, 0, 0, 0}; }

void LecInputFilterRun(LecInputFilter* f, const int16_t* in, int32_t* out, int n) {
  int64_t a = f->a, b = f->b, c = f->c, d = f->d, e = f->e;
  for (int i = 0; i < n; ++i) {
    const int64_t x = in[i];
    const int64_t g = (a + x) * 987 / 1024;
    const int64_t h = -1002 * c / 512;
    const int64_t l = (e - g - h - a) * 963 / 1024;
    const int64_t m = (b + x) * 927 / 1024 - 973 * d / 512;
    out[i] = Narrow((e + l - m - b) >> 1);
    b = Narrow(d);
    d = Narrow(x - m);
    e = Narrow(h + a + g + l);
    a = Narrow(c);
    c = Narrow(x - g - h);
  }
  f->a = static_cast<int32_t>(a);
  f->b = static_cast<int32_t>(b);
  f->c = static_cast<int32_t>(c);
  f->d = static_cast<int32_t>(d);
  f->e = static_cast<int32_t>(e);
}

}  // namespace Media
