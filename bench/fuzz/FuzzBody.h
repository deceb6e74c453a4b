// Shared body of the body targets: the input read as a received body of class T; what reads is
// encoded, read again and encoded again, and the two encodings must be equal.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sipstack/BaseException.h"

template <class T>
int FuzzBody(const uint8_t* data, size_t size) {
  using namespace sipstack;
  T body(Data(reinterpret_cast<const char*>(data), size), T::getStaticType());
  try {
    body.checkParsed();
  } catch (const BaseException&) {
    return 0;
  }
  std::string first;
  body.encodeParsed(first);
  T again{Data(first), T::getStaticType()};
  try {
    again.checkParsed();
  } catch (const BaseException&) {
    abort();  // our own encoding must read
  }
  std::string second;
  again.encodeParsed(second);
  if (second != first) abort();
  return 0;
}
