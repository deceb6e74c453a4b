// An output stream over the debugger output. On this system the debugger output is the process's
// standard error (the service's journal), so texts written here are seen without a debugger.
#pragma once

#include <ostream>
#include <streambuf>

namespace Tools {

class SDebugStream : public std::ostream {
public:
  // Receives each finished piece of text (NUL-terminated, at most 249 characters).
  using Output = void (*)(const char* text);

  explicit SDebugStream(Output output = nullptr);  // null: standard error
  ~SDebugStream() override;                         // passes on what is still buffered
  SDebugStream(const SDebugStream&) = delete;
  SDebugStream& operator=(const SDebugStream&) = delete;

private:
  class Buffer : public std::streambuf {
  public:
    explicit Buffer(Output output);
    ~Buffer() override;

  protected:
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    void Pass();
    static constexpr int kSize = 249;
    Output output;
    char* text;
  };

  Buffer* buffer;
};

// The process's one debug stream, built before main and destroyed at exit.
SDebugStream& DebugStream();

}  // namespace Tools
