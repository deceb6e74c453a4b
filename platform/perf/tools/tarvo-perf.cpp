// tarvo-perf [--app NAME]: prints the performance counters of a running program's counter set.
#include <cstring>
#include <iostream>
#include <string>

#include "perf/PerfReader.h"
#include "perf/PerfSet.h"

namespace {

// The usage on `out`: standard error for a wrong call, standard output when asked for.
int Usage(std::ostream& out = std::cerr) {
  out << "usage: tarvo-perf [--app NAME]\n"
               "  prints every instance of the counter set NAME (default Perf_TarvoSrvPerfMgr) under\n"
               "  $TARVO_HOME/run/perf: a line per instance, then position, name and value of each counter\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string application = "Perf_TarvoSrvPerfMgr";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--app" && i + 1 < argc) {
      application = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else {
      return Usage();
    }
  }
  const std::string file = Perf::SetFilePath(application);
  if (file.empty()) {
    std::cerr << "tarvo-perf: '" << application << "' is no counter set name\n";
    return 2;
  }
  Perf::SPerfReader reader;
  std::string error;
  if (!reader.Open(file, error)) {
    std::cerr << "tarvo-perf: " << error << "\n";
    return 1;
  }
  reader.Print(std::cout);
  return std::cout.good() ? 0 : 1;
}
