// Strings in both widths, the string stream that is its own string, width conversions (narrow text is
// UTF-8, wide text is UTF-32 in a 32-bit wchar_t), case mapping, number formatting and array dumps.
#pragma once

#include <cstdarg>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

namespace Tools {

// Width conversions. An input that does not convert (malformed UTF-8, a wide character that is not a
// Unicode scalar value) gives an empty string; nothing throws.
std::wstring ToWideString(const std::string& text);
std::wstring ToWideString(const char* text);
std::string ToNarrowString(const std::wstring& text);
std::string ToNarrowString(const wchar_t* text);
std::ostream& WriteWString(std::ostream& out, const std::wstring& text);

std::string ToLower(const std::string& text);   // only 'A' to 'Z' change
std::wstring ToLowerW(const std::wstring& text);
std::string ToUpper(const std::string& text);   // only 'a' to 'z' change

std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatWString(const wchar_t* format, ...);
std::string FormatDouble(int kind, double value, int precision);  // 2 "%0.*f", 3 "%0.*e"
// Kind 4 formats like FormatWString; any other kind gives an empty string.
std::wstring FormatWStringEx(int kind, const wchar_t* format, ...);

// The width conversions by target character type: StringConvert<char>(wide), StringConvert<wchar_t>(narrow).
template <class T, class S>
std::basic_string<T> StringConvert(const S& text) {
  if constexpr (std::is_same_v<T, char>)
    return ToNarrowString(text);
  else
    return ToWideString(text);
}

// The part after the last '/', or when there is none after the last '\', or the whole path.
const char* GetFileNamePart(const char* path);

// Array dumps for trace lines; the stream's width (items per line), precision (indent), base and fill
// steer the layout.
std::ostream& PrintHexDump(std::ostream& out, const std::vector<unsigned char>& data);
std::ostream& PrintWordDump(std::ostream& out, const std::vector<int>& data);

template <class T>
class SBasicString : public std::basic_string<T> {
public:
  using Base = std::basic_string<T>;
  using Base::Base;
  using Base::operator=;
  using size_type = typename Base::size_type;

  SBasicString() = default;
  SBasicString(const Base& other) : Base(other) {}
  SBasicString(Base&& other) noexcept : Base(std::move(other)) {}
  SBasicString(const SBasicString&) = default;
  SBasicString(SBasicString&&) noexcept = default;
  SBasicString& operator=(const SBasicString&) = default;
  SBasicString& operator=(SBasicString&&) noexcept = default;

  // kind 0 signed, 1 unsigned; digits '0'-'9' then 'A'...; any other kind gives an empty string.
  SBasicString(int kind, int value, int base);

  // Across widths: converted.
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
  SBasicString(const std::basic_string<U>& other) : Base(Convert(other)) {}
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
  SBasicString(const U* other) : Base(other ? Convert(std::basic_string<U>(other)) : Base()) {}
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
  SBasicString& operator=(const std::basic_string<U>& other) {
    Base::operator=(Convert(other));
    return *this;
  }
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
  SBasicString& operator=(const U* other) {
    Base::operator=(other ? Convert(std::basic_string<U>(other)) : Base());
    return *this;
  }

  // printf-style into a 2048-character buffer; longer results keep their first 2047 characters.
  SBasicString& Format(const T* format, ...);
  SBasicString& FormatV(const T* format, va_list args);

  std::wstring ToWString() const;

  using Base::find;
  // A narrow text searched in a wide string (converted first).
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, wchar_t>>>
  size_type find(const char* text, size_type pos = 0) const {
    return Base::find(ToWideString(text), pos);
  }

  std::vector<SBasicString> Tokenize(const SBasicString& delimiters, bool keepEmpty) const;
  SBasicString& Trim();
  SBasicString& TrimLeft();
  SBasicString& TrimRight();
  long ToLong(int base = 10) const;
  unsigned long ToULong(int base = 10) const;
  bool EndsWith(const SBasicString& tail) const;

  using Base::operator+=;
  using Base::append;
  // Narrow text or one narrow character appended to a wide string, converted.
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, wchar_t>>>
  SBasicString& operator+=(const std::string& text) {
    Base::append(ToWideString(text));
    return *this;
  }
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, wchar_t>>>
  SBasicString& operator+=(const char* text) {
    if (text) Base::append(ToWideString(text));
    return *this;
  }
  SBasicString& AppendOther(char c);      // wide form: one narrow character converted
  SBasicString& AppendOther(wchar_t c);   // narrow form: '_' unless it converts to exactly one byte
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, wchar_t>>>
  SBasicString& operator+=(char c) { return AppendOther(c); }
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, char>>>
  SBasicString& operator+=(wchar_t c) { return AppendOther(c); }
  template <class U = T, class = std::enable_if_t<std::is_same_v<U, char>>>
  SBasicString& operator+=(const std::wstring& text) {
    Base::append(ToNarrowString(text));
    return *this;
  }

private:
  static Base Convert(const std::basic_string<T>& same) { return same; }
  template <class U>
  static Base Convert(const std::basic_string<U>& other) {
    if constexpr (std::is_same_v<T, wchar_t>)
      return ToWideString(other);
    else
      return ToNarrowString(other);
  }
};

using SString = SBasicString<char>;
using SWString = SBasicString<wchar_t>;

// A string stream that is itself the string it writes to: what is written is in the string at once.
template <class T>
class SBasicStringStream : public SBasicString<T>, public std::basic_iostream<T> {
public:
  class Buffer : public std::basic_streambuf<T> {
  public:
    using traits = std::char_traits<T>;
    using int_type = typename traits::int_type;
    using pos_type = typename traits::pos_type;
    using off_type = typename traits::off_type;

    explicit Buffer(SBasicString<T>& text);

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const T* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;
    int_type pbackfail(int_type c) override;
    std::streamsize showmanyc() override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

  private:
    SBasicString<T>& text;
    size_t readPos = 0;
  };

  SBasicStringStream();
  // Wide form: starts as `initial`; reading starts at its first character, writing appends.
  explicit SBasicStringStream(const T* initial);
  SBasicStringStream(const SBasicStringStream&) = delete;
  SBasicStringStream& operator=(const SBasicStringStream&) = delete;
  ~SBasicStringStream() override;

  // Assigning text replaces the string; reading starts over.
  SBasicStringStream& operator=(const std::basic_string<T>& text);
  // Empties the string; the stream is good again and reading starts over.
  void clear();

  const SBasicString<T>& str() const { return *this; }

private:
  Buffer* buffer;
};

using SStringStream = SBasicStringStream<char>;
using SWStringStream = SBasicStringStream<wchar_t>;

extern template class SBasicString<char>;
extern template class SBasicString<wchar_t>;
extern template class SBasicStringStream<char>;
extern template class SBasicStringStream<wchar_t>;

}  // namespace Tools

// A wide string written into a narrow stream comes out as narrow (UTF-8) text. Declared at global scope
// so that code in any namespace finds it (a namespace that declares its own operator<< adds
// `using ::operator<<;`), and brought into Tools, whose own operator<< would hide it there.
std::ostream& operator<<(std::ostream& out, const std::wstring& text);
std::ostream& operator<<(std::ostream& out, const wchar_t* text);
namespace Tools {
using ::operator<<;
}
