// The benchmark programs' shared entry: runs the registered benchmarks with a console reporter that
// leaves out the benchmark library's own build-type warning (see BenchMain.cpp).
#pragma once

namespace TarvoBench {

int RunBenchmarks(int argc, char** argv);

}  // namespace TarvoBench
