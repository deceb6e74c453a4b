// Linked into every test program.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// The sanitizers leave fault signals to the base library's translator, which the tests of structured
// exceptions rely on.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "allow_user_segv_handler=1";
}
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1";
}
}

namespace {
// CTest runs the tests of one program in parallel processes; each gets a home folder (and so a
// settings folder) of its own below the program's, so no two share a hive or a runtime socket.
__attribute__((constructor(101))) void MakeProcessHome() {
  const char* base = std::getenv("TARVO_TEST_HOME");
  if (!base || !*base) return;
  std::string home = base;
  for (size_t i = 1; i <= home.size(); ++i)
    if (i == home.size() || home[i] == '/') ::mkdir(home.substr(0, i).c_str(), 0700);
  home += "/p" + std::to_string(::getpid());
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return;
  ::setenv("TARVO_HOME", home.c_str(), 1);
  ::unsetenv("TARVO_SETTINGS_DIR");
}
}  // namespace
