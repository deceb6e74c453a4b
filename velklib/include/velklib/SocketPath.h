#pragma once
// A Unix socket's path as bind() and connect() can take it. sockaddr_un holds at most 107
// characters; a longer path (a state root in a deep folder) is reached through a descriptor of its
// folder, "/proc/self/fd/N/<name>", which the object holds open for as long as it lives.
#include <string>

namespace Tools {

class SSocketPath {
 public:
  explicit SSocketPath(const std::string& path);
  ~SSocketPath();
  SSocketPath(const SSocketPath&) = delete;
  SSocketPath& operator=(const SSocketPath&) = delete;

  // False (errno set) when the folder cannot be opened or even the short form is too long.
  bool Valid() const { return !usable.empty(); }
  // The path to hand to bind() or connect(); empty when not Valid().
  const std::string& Get() const { return usable; }

  static constexpr size_t kMaxLength = 107;  // sizeof(sockaddr_un::sun_path) less its NUL

 private:
  std::string usable;
  int folderFd = -1;
};

}  // namespace Tools
