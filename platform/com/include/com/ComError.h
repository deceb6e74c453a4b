// The COM error exception: carries one HRESULT. Start-up steps and COM methods raise it and catch it
// in their frames.
#pragma once

#include <exception>
#include <string>

#include "com/HResult.h"

namespace Com {

class SComError : public std::exception {
public:
  explicit SComError(HRESULT hr) : hr(hr), text(GetErrorText(hr)) {}
  SComError(HRESULT hr, std::string description) : hr(hr), text(GetErrorText(hr)), description(std::move(description)) {}

  HRESULT Error() const { return hr; }
  // The system's message for the result (see GetErrorText).
  const std::string& ErrorMessage() const { return text; }
  std::wstring ErrorMessageW() const { return GetErrorTextW(hr); }
  // The thrower's own words, empty when it gave none.
  const std::string& Description() const { return description; }
  const char* what() const noexcept override { return text.c_str(); }

private:
  HRESULT hr;
  std::string text;
  std::string description;
};

// The name the server's code uses for the same type.
using _com_error = SComError;

[[noreturn]] inline void IssueError(HRESULT hr) { throw SComError(hr); }
// Raises the result when it is a failure; gives it back otherwise.
inline HRESULT CheckHr(HRESULT hr) {
  if (FAILED(hr)) IssueError(hr);
  return hr;
}

}  // namespace Com
