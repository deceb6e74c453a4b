#include "velklib/SocketPath.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace Tools {

static_assert(SSocketPath::kMaxLength + 1 == sizeof(sockaddr_un::sun_path));

SSocketPath::SSocketPath(const std::string& path) {
  if (path.size() <= kMaxLength) {
    usable = path;
    return;
  }
  const size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  std::string shortened = "/proc/self/fd/" + std::to_string(folderFd) + "/" + base;
  if (shortened.size() > kMaxLength) {
    ::close(folderFd);
    folderFd = -1;
    errno = ENAMETOOLONG;
    return;
  }
  usable = std::move(shortened);
}

SSocketPath::~SSocketPath() {
  if (folderFd >= 0) ::close(folderFd);
}

}  // namespace Tools
