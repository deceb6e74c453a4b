#include "JitterSim.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace MediaTool;

// Ten minutes of a jittery, lossy, reordering call with one timestamp wrap, in simulated time.
TEST(JitterSim, TenMinutesWithWrapStayWithinTheLevels) {
  JitterSimOptions o;
  o.seed = 1;
  o.minutes = 10;
  o.jitterMs = 80;
  o.lossPercent = 2;
  o.reorderPercent = 1;
  const JitterSimResult r = RunJitterSim(o);
  std::printf("%s\n", FormatJitterSim(r).c_str());
  EXPECT_TRUE(r.wrapped);
  EXPECT_GE(r.level0, 0);
  EXPECT_LE(r.level1, 10);
  EXPECT_LT(r.level0, r.level1);
  EXPECT_GT(r.framesWritten, r.framesSent * 95 / 100);
  EXPECT_LT(r.underruns, r.reads / 50);
  // The same seed gives the same call.
  const JitterSimResult again = RunJitterSim(o);
  EXPECT_EQ(FormatJitterSim(again), FormatJitterSim(r));
}

// The same with a writer thread and a reader thread on the buffer at ten times real speed; run under
// ThreadSanitizer by scripts/tsan.sh.
TEST(JitterSim, WriterAndReaderThreads) {
  JitterSimOptions o;
  o.seed = 3;
  o.minutes = 0.5;
  o.jitterMs = 80;
  o.lossPercent = 2;
  o.reorderPercent = 1;
  o.threaded = true;
  o.speed = 10;
  const JitterSimResult r = RunJitterSim(o);
  std::printf("%s\n", FormatJitterSim(r).c_str());
  EXPECT_GE(r.level0, 0);
  EXPECT_LE(r.level1, 10);
  EXPECT_GT(r.framesWritten, r.framesSent * 9 / 10);
  EXPECT_GT(r.reads, 0);
}
