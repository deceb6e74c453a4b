#include "velklib/String.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "velklib/Utf8.h"


namespace Tools {

namespace {

constexpr size_t kFormatBuffer = 2048;

// The width conversions refuse rather than repair: a text the codec had to mend (or one holding a
// NUL, which the C-string conversions they stand for cannot carry) converts to an empty string.
std::wstring WideFrom(const char* text, size_t length) {
  try {
    bool clean = true;
    std::wstring out = Utf8ToWide(std::string_view(text, length), &clean);
    return clean && out.find(L'\0') == std::wstring::npos ? out : std::wstring();
  } catch (const std::bad_alloc&) {
    return std::wstring();
  }
}

std::string NarrowFrom(const wchar_t* text, size_t length) {
  try {
    bool clean = true;
    std::string out = WideToUtf8(std::wstring_view(text, length), &clean);
    return clean && out.find('\0') == std::string::npos ? out : std::string();
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

template <class T>
bool IsBlank(T c) {
  return c == T(' ') || c == T('\t');
}

template <class T>
int FormatInto(T* buffer, size_t size, const T* format, va_list args);

template <>
int FormatInto<char>(char* buffer, size_t size, const char* format, va_list args) {
  return std::vsnprintf(buffer, size, format, args);
}

template <>
int FormatInto<wchar_t>(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  // vswprintf fails instead of cutting; retry with a growing buffer and cut afterwards.
  va_list copy;
  va_copy(copy, args);
  int n = std::vswprintf(buffer, size, format, copy);
  va_end(copy);
  if (n >= 0) return n;
  for (size_t big = size * 4; big <= size * 256; big *= 4) {
    std::unique_ptr<wchar_t[]> large(new (std::nothrow) wchar_t[big]);
    if (!large) break;
    va_copy(copy, args);
    n = std::vswprintf(large.get(), big, format, copy);
    va_end(copy);
    if (n >= 0) {
      std::wmemcpy(buffer, large.get(), size - 1);
      buffer[size - 1] = L'\0';
      return n;
    }
  }
  buffer[0] = L'\0';
  return -1;
}

// Array dump shared by the byte and the 32-bit forms.
template <class Item>
std::ostream& PrintDump(std::ostream& out, const std::vector<Item>& data, bool words) {
  const std::ios_base::fmtflags flags = out.flags();
  const std::ios_base::fmtflags base = flags & std::ios_base::basefield;
  const std::streamsize width = out.width(0);
  const std::streamsize precision = out.precision();
  const size_t perLine = width > 0 ? static_cast<size_t>(width) : (words ? 4 : 16);
  const size_t indent = precision > 0 ? static_cast<size_t>(precision) : 0;
  int field;
  if (base == std::ios_base::oct)
    field = words ? 11 : 3;
  else if (base == std::ios_base::hex)
    field = words ? 8 : 2;
  else
    field = words ? 11 : 3;

  for (size_t start = 0; start < data.size() || start == 0; start += perLine) {
    if (start > 0) out << "\n~";
    out << std::string(indent, ' ');
    for (size_t i = 0; i < perLine; ++i) {
      if (i == perLine / 2 && i != 0) out << ' ';
      size_t at = start + i;
      if (at < data.size()) {
        out.width(field);
        if (words)
          out << static_cast<int>(data[at]);
        else
          out << static_cast<unsigned>(data[at]);
      } else {
        out << std::string(static_cast<size_t>(field), ' ');
      }
      out << ' ';
    }
    out << "  ";
    for (size_t i = 0; i < perLine && start + i < data.size(); ++i) {
      long long v = static_cast<long long>(data[start + i]);
      bool printable = v >= 0x20 && v <= 0x7E;  // the classic locale's printable characters
      out << (printable ? static_cast<char>(v) : '.');
    }
    if (data.empty()) break;
  }
  out.flags(flags);
  out.precision(precision);
  return out;
}

}  // namespace

// --- free functions ---------------------------------------------------------------------------------

std::wstring ToWideString(const std::string& text) { return WideFrom(text.data(), text.size()); }
std::wstring ToWideString(const char* text) {
  return text ? WideFrom(text, std::strlen(text)) : std::wstring();
}
std::string ToNarrowString(const std::wstring& text) { return NarrowFrom(text.data(), text.size()); }
std::string ToNarrowString(const wchar_t* text) {
  return text ? NarrowFrom(text, std::wcslen(text)) : std::string();
}

std::ostream& WriteWString(std::ostream& out, const std::wstring& text) {
  std::string narrow = ToNarrowString(text);
  return out.write(narrow.data(), static_cast<std::streamsize>(narrow.size()));
}

std::string ToLower(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::wstring ToLowerW(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

std::string ToUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string FormatString(const char* format, ...) {
  SString out;
  if (!format) return out;
  va_list args;
  va_start(args, format);
  out.FormatV(format, args);
  va_end(args);
  return out;
}

std::wstring FormatWString(const wchar_t* format, ...) {
  SWString out;
  if (!format) return out;
  va_list args;
  va_start(args, format);
  out.FormatV(format, args);
  va_end(args);
  return out;
}

std::wstring FormatWStringEx(int kind, const wchar_t* format, ...) {
  SWString out;
  if (kind != 4 || !format) return out;
  va_list args;
  va_start(args, format);
  out.FormatV(format, args);
  va_end(args);
  return out;
}

std::string FormatDouble(int kind, double value, int precision) {
  const char* format = kind == 2 ? "%0.*f" : kind == 3 ? "%0.*e" : nullptr;
  if (!format) return std::string();
  char buffer[kFormatBuffer];
  std::snprintf(buffer, sizeof buffer, format, precision, value);
  return buffer;
}

const char* GetFileNamePart(const char* path) {
  if (!path) return path;
  if (const char* slash = std::strrchr(path, '/')) return slash + 1;
  if (const char* back = std::strrchr(path, '\\')) return back + 1;
  return path;
}

std::ostream& PrintHexDump(std::ostream& out, const std::vector<unsigned char>& data) {
  return PrintDump(out, data, false);
}

std::ostream& PrintWordDump(std::ostream& out, const std::vector<int>& data) {
  return PrintDump(out, data, true);
}

// --- SBasicString -------------------------------------------------------------------------------------

template <class T>
SBasicString<T>::SBasicString(int kind, int value, int base) {
  if ((kind != 0 && kind != 1) || base < 2 || base > 36) return;
  unsigned long long magnitude;
  bool negative = false;
  if (kind == 0 && value < 0) {
    negative = true;
    magnitude = static_cast<unsigned long long>(-static_cast<long long>(value));
  } else if (kind == 0) {
    magnitude = static_cast<unsigned long long>(value);
  } else {
    magnitude = static_cast<unsigned>(value);
  }
  Base digits;
  do {
    unsigned r = static_cast<unsigned>(magnitude % static_cast<unsigned>(base));
    digits.push_back(static_cast<T>(r < 10 ? T('0') + r : T('A') + (r - 10)));
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (negative) digits.push_back(T('-'));
  std::reverse(digits.begin(), digits.end());
  Base::operator=(std::move(digits));
}

template <class T>
SBasicString<T>& SBasicString<T>::Format(const T* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
  return *this;
}

template <class T>
SBasicString<T>& SBasicString<T>::FormatV(const T* format, va_list args) {
  if (!format) {
    this->clear();
    return *this;
  }
  T buffer[kFormatBuffer];
  buffer[0] = T(0);
  int n = FormatInto<T>(buffer, kFormatBuffer, format, args);
  if (n < 0)
    buffer[0] = T(0);
  buffer[kFormatBuffer - 1] = T(0);
  Base::assign(buffer);
  return *this;
}

template <class T>
std::wstring SBasicString<T>::ToWString() const {
  if constexpr (std::is_same_v<T, wchar_t>)
    return *this;
  else
    return ToWideString(*this);
}

template <class T>
std::vector<SBasicString<T>> SBasicString<T>::Tokenize(const SBasicString& delimiters, bool keepEmpty) const {
  std::vector<SBasicString> tokens;
  if (this->empty()) return tokens;
  size_type start = 0;
  for (;;) {
    size_type end = this->find_first_of(delimiters, start);
    SBasicString token(this->substr(start, end == Base::npos ? Base::npos : end - start));
    if (keepEmpty || !token.empty()) tokens.push_back(std::move(token));
    if (end == Base::npos) break;
    start = end + 1;
  }
  return tokens;
}

template <class T>
SBasicString<T>& SBasicString<T>::TrimLeft() {
  size_type i = 0;
  while (i < this->size() && IsBlank((*this)[i])) ++i;
  this->erase(0, i);
  return *this;
}

template <class T>
SBasicString<T>& SBasicString<T>::TrimRight() {
  size_type n = this->size();
  while (n > 0 && IsBlank((*this)[n - 1])) --n;
  this->erase(n);
  return *this;
}

template <class T>
SBasicString<T>& SBasicString<T>::Trim() {
  TrimRight();
  return TrimLeft();
}

template <class T>
long SBasicString<T>::ToLong(int base) const {
  if constexpr (std::is_same_v<T, wchar_t>)
    return std::wcstol(this->c_str(), nullptr, base);
  else
    return std::strtol(this->c_str(), nullptr, base);
}

template <class T>
unsigned long SBasicString<T>::ToULong(int base) const {
  if constexpr (std::is_same_v<T, wchar_t>)
    return std::wcstoul(this->c_str(), nullptr, base);
  else
    return std::strtoul(this->c_str(), nullptr, base);
}

template <class T>
bool SBasicString<T>::EndsWith(const SBasicString& tail) const {
  return tail.size() <= this->size() &&
         this->compare(this->size() - tail.size(), tail.size(), tail) == 0;
}

template <class T>
SBasicString<T>& SBasicString<T>::AppendOther(char c) {
  if constexpr (std::is_same_v<T, wchar_t>) {
    // A byte that is not a character of its own (part of a longer UTF-8 sequence) adds U+FFFD.
    unsigned char b = static_cast<unsigned char>(c);
    this->push_back(b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0xFFFD));
  } else {
    this->push_back(c);
  }
  return *this;
}

template <class T>
SBasicString<T>& SBasicString<T>::AppendOther(wchar_t c) {
  if constexpr (std::is_same_v<T, char>) {
    uint32_t v = static_cast<uint32_t>(c);
    this->push_back(v > 0 && v < 0x80 ? static_cast<char>(v) : '_');
  } else {
    this->push_back(c);
  }
  return *this;
}

// --- SBasicStringStream ---------------------------------------------------------------------------------

template <class T>
SBasicStringStream<T>::Buffer::Buffer(SBasicString<T>& text) : text(text) {
  sync();
}

template <class T>
typename SBasicStringStream<T>::Buffer::int_type SBasicStringStream<T>::Buffer::overflow(int_type c) {
  if (traits::eq_int_type(c, traits::eof())) return traits::not_eof(c);
  text.push_back(traits::to_char_type(c));
  return c;
}

template <class T>
std::streamsize SBasicStringStream<T>::Buffer::xsputn(const T* s, std::streamsize n) {
  if (n > 0) text.append(s, static_cast<size_t>(n));
  return n;
}

template <class T>
typename SBasicStringStream<T>::Buffer::int_type SBasicStringStream<T>::Buffer::underflow() {
  if (readPos >= text.size()) return traits::eof();
  return traits::to_int_type(text[readPos]);
}

template <class T>
typename SBasicStringStream<T>::Buffer::int_type SBasicStringStream<T>::Buffer::uflow() {
  if (readPos >= text.size()) return traits::eof();
  return traits::to_int_type(text[readPos++]);
}

template <class T>
typename SBasicStringStream<T>::Buffer::int_type SBasicStringStream<T>::Buffer::pbackfail(int_type c) {
  if (readPos == 0) return traits::eof();
  --readPos;
  if (!traits::eq_int_type(c, traits::eof()) && traits::to_char_type(c) != text[readPos]) {
    ++readPos;
    return traits::eof();
  }
  return traits::to_int_type(text[readPos]);
}

template <class T>
std::streamsize SBasicStringStream<T>::Buffer::showmanyc() {
  return readPos < text.size() ? static_cast<std::streamsize>(text.size() - readPos) : -1;
}

template <class T>
int SBasicStringStream<T>::Buffer::sync() {
  // Characters go straight into the string, so there is no put area to hand over; reading starts
  // over at the beginning of the whole current string.
  readPos = 0;
  return 0;
}

template <class T>
typename SBasicStringStream<T>::Buffer::pos_type SBasicStringStream<T>::Buffer::seekoff(
    off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
  const long long size = static_cast<long long>(text.size());
  long long from;
  if (dir == std::ios_base::beg)
    from = 0;
  else if (dir == std::ios_base::end)
    from = size;
  else
    from = (which & std::ios_base::in) ? static_cast<long long>(readPos) : size;
  long long target = std::clamp(from + static_cast<long long>(off), 0LL, size);
  if (which & std::ios_base::in) readPos = static_cast<size_t>(target);
  if ((which & std::ios_base::out) && !(which & std::ios_base::in)) {
    // Writing always appends; a write position inside the string cuts it there, as a string stream
    // that overwrites its tail would leave nothing beyond the last character written.
    text.erase(static_cast<size_t>(target));
  }
  return pos_type(static_cast<off_type>(target));
}

template <class T>
typename SBasicStringStream<T>::Buffer::pos_type SBasicStringStream<T>::Buffer::seekpos(
    pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

template <class T>
SBasicStringStream<T>::SBasicStringStream()
    : SBasicString<T>(), std::basic_iostream<T>(nullptr), buffer(new Buffer(*this)) {
  this->init(buffer);
}

template <class T>
SBasicStringStream<T>::SBasicStringStream(const T* initial)
    : SBasicString<T>(initial ? initial : std::basic_string<T>().c_str()),
      std::basic_iostream<T>(nullptr),
      buffer(new Buffer(*this)) {
  this->init(buffer);
}

template <class T>
SBasicStringStream<T>::~SBasicStringStream() {
  this->rdbuf(nullptr);
  delete buffer;
}

template <class T>
SBasicStringStream<T>& SBasicStringStream<T>::operator=(const std::basic_string<T>& text) {
  SBasicString<T>::assign(text);
  buffer->pubsync();
  std::basic_ios<T>::clear();
  return *this;
}

template <class T>
void SBasicStringStream<T>::clear() {
  SBasicString<T>::clear();
  buffer->pubsync();
  std::basic_ios<T>::clear();
}

template class SBasicString<char>;
template class SBasicString<wchar_t>;
template class SBasicStringStream<char>;
template class SBasicStringStream<wchar_t>;

}  // namespace Tools

std::ostream& operator<<(std::ostream& out, const std::wstring& text) {
  return Tools::WriteWString(out, text);
}

std::ostream& operator<<(std::ostream& out, const wchar_t* text) {
  if (!text) return out;
  return Tools::WriteWString(out, std::wstring(text));
}
