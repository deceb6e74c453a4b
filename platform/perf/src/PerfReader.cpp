#include "perf/PerfReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "perf/PerfLayout.h"

namespace Perf {

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

uint32_t Number(const std::string& text) {
  try {
    return static_cast<uint32_t>(std::stoul(text));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

SPerfReader::~SPerfReader() { Close(); }

void SPerfReader::Close() {
  if (mapping) ::munmap(const_cast<unsigned char*>(mapping), size);
  if (fd >= 0) ::close(fd);
  mapping = nullptr;
  fd = -1;
  size = 0;
  categoryNames.clear();
  counterNames.clear();
}

bool SPerfReader::Open(const std::string& file, std::string& error) {
  Close();
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = file + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = file + ": not a regular file";
    Close();
    return false;
  }
  const size_t length = static_cast<size_t>(info.st_size);
  SFileHeader header{};
  if (length < sizeof header || ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    error = file + ": truncated (" + std::to_string(length) + " bytes), no counter set header";
    Close();
    return false;
  }
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
    error = file + ": not a counter set";
    Close();
    return false;
  }
  if (header.version != kLayoutVersion) {
    error = file + ": counter set of layout version " + std::to_string(header.version) + ", this reader knows version " +
            std::to_string(kLayoutVersion);
    Close();
    return false;
  }
  const uint64_t needed = static_cast<uint64_t>(header.slotsOffset) + static_cast<uint64_t>(header.slotCount) * header.slotSize;
  if (header.slotSize != kSlotSize || header.slotsOffset != kSlotsOffset || header.namesOffset != kNamesOffset ||
      header.namesSize > kNamesCapacity) {
    error = file + ": counter set header is inconsistent";
    Close();
    return false;
  }
  if (length < needed) {
    error = file + ": truncated (" + std::to_string(length) + " bytes, the header needs " + std::to_string(needed) + ")";
    Close();
    return false;
  }
  void* map = ::mmap(nullptr, static_cast<size_t>(needed), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    error = file + ": " + std::strerror(errno);
    Close();
    return false;
  }
  mapping = static_cast<const unsigned char*>(map);
  size = static_cast<size_t>(needed);
  ReadNames();
  return true;
}

void SPerfReader::ReadNames() {
  const auto* header = reinterpret_cast<const SFileHeader*>(mapping);
  std::istringstream table(std::string(reinterpret_cast<const char*>(mapping) + kNamesOffset, header->namesSize));
  std::string line;
  while (std::getline(table, line)) {
    const std::vector<std::string> f = SplitTabs(line);
    if (f.size() >= 3 && f[0] == "category") categoryNames[Number(f[1])] = f[2];
    if (f.size() >= 4 && f[0] == "counter")
      counterNames[{Number(f[1]), static_cast<int>(Number(f[2]))}] = f[3];
  }
}

std::vector<SInstanceView> SPerfReader::Instances() const {
  std::vector<SInstanceView> views;
  if (!mapping) return views;
  const auto* header = reinterpret_cast<const SFileHeader*>(mapping);
  const auto* slots = reinterpret_cast<const SPerfInstance*>(mapping + kSlotsOffset);
  for (uint32_t i = 0; i < header->slotCount; ++i) {
    const SPerfInstance& slot = slots[i];
    if (slot.inUse.load(std::memory_order_acquire) == 0) continue;
    SInstanceView view;
    view.category = slot.category;
    view.instanceId = slot.instanceId;
    const uint32_t length = slot.counter[0].load(std::memory_order_relaxed);
    view.name.assign(slot.name, std::min<size_t>(length, kNameBytes - 1));
    const uint32_t count = std::min<uint32_t>(slot.counterCount, kMaxCounters);
    for (uint32_t n = 1; n <= count; ++n) view.values.push_back(slot.counter[n].load(std::memory_order_relaxed));
    views.push_back(std::move(view));
  }
  return views;
}

std::string SPerfReader::CounterName(uint32_t category, int position) const {
  auto found = counterNames.find({category, position});
  return found != counterNames.end() ? found->second : "counter " + std::to_string(position);
}

std::string SPerfReader::CategoryName(uint32_t category) const {
  auto found = categoryNames.find(category);
  return found != categoryNames.end() ? found->second : std::string();
}

void SPerfReader::Print(std::ostream& out) const {
  for (const SInstanceView& view : Instances()) {
    out << "instance " << view.name << " (category " << view.category << ", id " << view.instanceId << ")\n";
    for (size_t i = 0; i < view.values.size(); ++i) {
      const int position = static_cast<int>(i + 1);
      out << "  " << position << " " << CounterName(view.category, position) << " " << view.values[i] << "\n";
    }
  }
}

}  // namespace Perf
