#include "velklib/DebugStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <locale>

namespace Tools {

namespace {

void WriteToStandardError(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Built during static initialisation, before the program's entry function runs.
[[maybe_unused]] SDebugStream& g_processDebugStream = DebugStream();

}  // namespace

SDebugStream::Buffer::Buffer(Output output)
    : output(output ? output : &WriteToStandardError), text(new char[kSize + 1]) {
  setp(text, text + kSize);
}

SDebugStream::Buffer::~Buffer() {
  Pass();
  delete[] text;
}

void SDebugStream::Buffer::Pass() {
  if (pptr() == pbase()) return;
  *pptr() = '\0';
  output(text);
  setp(text, text + kSize);
}

SDebugStream::Buffer::int_type SDebugStream::Buffer::overflow(int_type c) {
  Pass();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int SDebugStream::Buffer::sync() {
  Pass();
  return 0;
}

SDebugStream::SDebugStream(Output output) : std::ostream(nullptr), buffer(new Buffer(output)) {
  init(buffer);
  imbue(std::locale::classic());
}

SDebugStream::~SDebugStream() {
  rdbuf(nullptr);
  delete buffer;  // passes on what is still buffered
}

SDebugStream& DebugStream() {
  static SDebugStream stream;
  return stream;
}

}  // namespace Tools
