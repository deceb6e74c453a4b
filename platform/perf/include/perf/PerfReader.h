// Reads a counter set without taking its lock, as any user allowed to read the file: the instances in
// use, their counters and the names the owner registered.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Perf {

struct SInstanceView {
  uint32_t category = 0;
  uint32_t instanceId = 0;
  std::string name;
  std::vector<uint32_t> values;  // position 1 first
};

class SPerfReader {
public:
  SPerfReader() = default;
  SPerfReader(const SPerfReader&) = delete;
  SPerfReader& operator=(const SPerfReader&) = delete;
  ~SPerfReader();

  // Maps the file read-only after checking its layout; false with `error` naming the file and the
  // fault (missing, truncated, not a counter set, another layout version).
  bool Open(const std::string& file, std::string& error);
  void Close();

  // The instances in use, in slot order.
  std::vector<SInstanceView> Instances() const;
  // The registered name of a counter, or "counter <n>" when the owner registered none.
  std::string CounterName(uint32_t category, int position) const;
  std::string CategoryName(uint32_t category) const;

  // "instance <name> (category <c>, id <id>)", then one line per counter: position, name, value.
  void Print(std::ostream& out) const;

private:
  void ReadNames();

  int fd = -1;
  const unsigned char* mapping = nullptr;
  size_t size = 0;
  std::map<uint32_t, std::string> categoryNames;
  std::map<std::pair<uint32_t, int>, std::string> counterNames;
};

}  // namespace Perf
