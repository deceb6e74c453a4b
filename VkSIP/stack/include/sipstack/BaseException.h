#pragma once
// Base of every exception the stack throws: a message and the place that threw it.
#include <exception>

#include "sipstack/Data.h"

namespace sipstack {

class BaseException : public std::exception {
public:
  BaseException(const Data& message, const Data& file, int line);
  ~BaseException() override;
  virtual const char* name() const noexcept = 0;
  const Data& getMessage() const noexcept { return mMessage; }
  const Data& getFile() const noexcept { return mFile; }
  int getLine() const noexcept { return mLine; }
  const char* what() const noexcept override { return mMessage.c_str(); }

private:
  Data mMessage;
  Data mFile;
  int mLine;
};

// Text that is not what its grammar allows (a header value, a URI, a body).
class ParseException : public BaseException {
public:
  using BaseException::BaseException;
  const char* name() const noexcept override { return "ParseException"; }
};

}  // namespace sipstack
