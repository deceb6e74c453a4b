// Texts of the client call's trace lines: wide texts and the call layer's printable values as UTF-8.
#pragma once

#include <sstream>
#include <string>

#include "velklib/Utf8.h"

namespace ClientCom {

inline std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }

// A value that prints itself on a wide stream (channels, channel lists).
template <class T>
std::string Printed(const T& value) {
  std::wostringstream text;
  text << value;
  return Tools::WideToUtf8(text.str());
}

}  // namespace ClientCom
