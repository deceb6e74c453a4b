// What the load benchmarks measure of their own process (resident memory, threads, CPU time), the live
// heap of a server they drive, and the sound files they play.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace TarvoBench {

// The C library's count of bytes in use in process `pid` (its thread caches included), read by the
// debugger attached for a moment; 0 when it could not be read.
inline long ServerLiveHeap(int pid) {
  const std::string command = "gdb -nx -batch -p " + std::to_string(pid) +
                              " -ex 'print (unsigned long) mallinfo2().uordblks' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  long value = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr)
    if (std::sscanf(line, "$1 = %ld", &value) == 1) break;
  pclose(pipe);
  return value;
}

// Resident memory of the process in MB.
inline double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

inline double CpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A 16-bit 8 kHz mono WAV file.
inline void WriteWav16(const std::string& path, const std::vector<int16_t>& samples) {
  const uint32_t data = uint32_t(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

}  // namespace TarvoBench
