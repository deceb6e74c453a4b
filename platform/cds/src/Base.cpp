#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <chrono>

#include "Internal.h"
#include "velklib/Utf8.h"

namespace SConfigStore {

namespace Detail {
struct ExceptionData {
  std::wstring message;
  std::string narrow;
  std::wstring stack;
  CMException inner;
};
}  // namespace Detail

// ---- UTF-8 ----------------------------------------------------------------------------------------

std::string ToUtf8(const std::wstring& s) { return Tools::WideToUtf8(s); }

std::wstring FromUtf8(const std::string& s) { return Tools::Utf8ToWide(s); }

// ---- exceptions -----------------------------------------------------------------------------------

CMException::CMException(const std::wstring& message) : CMObject(std::make_shared<Detail::ExceptionData>()) {
  Data()->message = message;
  Data()->narrow = ToUtf8(message);
}

CMException::CMException(const std::string& message) : CMException(FromUtf8(message)) {}

CMException::CMException(const std::wstring& message, const CMException& inner) : CMException(message) {
  Data()->inner = inner;
}

Detail::ExceptionData* CMException::Data() const { return As<Detail::ExceptionData>(); }

std::wstring CMException::get_Message() const { return Data() ? Data()->message : std::wstring(); }
CMException CMException::get_InnerException() const { return Data() ? Data()->inner : CMException(); }
std::wstring CMException::get_StackTrace() const { return Data() ? Data()->stack : std::wstring(); }
const char* CMException::what() const noexcept { return Data() ? Data()->narrow.c_str() : "CMException"; }

void CMException::AddStackLine(const std::wstring& line) {
  if (!Data()) return;
  if (!Data()->stack.empty()) Data()->stack += L"\n";
  Data()->stack += L"   at " + line;
}

std::wstring CMSBaseException::get_MessageSummary() const {
  std::wstring s = get_Message();
  for (CMException e = get_InnerException(); !e.IsNull(); e = e.get_InnerException()) s += L" -> " + e.get_Message();
  return s;
}

// ---- times ----------------------------------------------------------------------------------------

CMSDateTime CMSDateTime::Now() {
  using namespace std::chrono;
  return FromUnixMilliseconds(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

namespace {
std::wstring FormatLocal(int64_t ms, const char* pattern) {
  time_t t = static_cast<time_t>(ms / 1000 - (ms < 0 && ms % 1000 ? 1 : 0));
  struct tm tmv{};
  localtime_r(&t, &tmv);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, pattern, &tmv);
  return FromUtf8(std::string(buf, n));
}
}  // namespace

std::wstring CMSDateTime::ToShortDateString() const { return FormatLocal(ms_, "%Y-%m-%d"); }
std::wstring CMSDateTime::ToShortTimeString() const { return FormatLocal(ms_, "%H:%M"); }
std::wstring CMSDateTime::ToLongTimeString() const { return FormatLocal(ms_, "%H:%M:%S"); }
std::wstring CMSDateTime::ToString() const { return FormatLocal(ms_, "%Y-%m-%d %H:%M:%S"); }

// ---- GUID -----------------------------------------------------------------------------------------

CMSGuid CMSGuid::New() {
  CMSGuid g;
  if (RAND_bytes(g.bytes_, sizeof g.bytes_) != 1) throw CMSBaseException(L"no random numbers for a new id");
  g.bytes_[6] = static_cast<uint8_t>((g.bytes_[6] & 0x0F) | 0x40);
  g.bytes_[8] = static_cast<uint8_t>((g.bytes_[8] & 0x3F) | 0x80);
  return g;
}

bool CMSGuid::TryParse(const std::wstring& text, CMSGuid& out) {
  std::wstring t = text;
  if (t.size() == 38) {
    if (t.front() != L'{' || t.back() != L'}') return false;
    t = t.substr(1, 36);
  }
  if (t.size() != 36) return false;
  CMSGuid g;
  int nibble = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dashPos = (i == 8 || i == 13 || i == 18 || i == 23);
    wchar_t c = t[i];
    if (dashPos) {
      if (c != L'-') return false;
      continue;
    }
    int v;
    if (c >= L'0' && c <= L'9') v = c - L'0';
    else if (c >= L'a' && c <= L'f') v = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F') v = c - L'A' + 10;
    else return false;
    g.bytes_[nibble / 2] = static_cast<uint8_t>(g.bytes_[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  out = g;
  return true;
}

CMSGuid CMSGuid::Parse(const std::wstring& text) {
  CMSGuid g;
  if (!TryParse(text, g)) throw CMSArgumentException(L"not a GUID: '" + text + L"'");
  return g;
}

std::wstring CMSGuid::ToString() const {
  static const wchar_t hex[] = L"0123456789ABCDEF";
  std::wstring s = L"{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += L'-';
    s += hex[bytes_[i] >> 4];
    s += hex[bytes_[i] & 0xF];
  }
  return s + L"}";
}

bool CMSGuid::IsZero() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

bool CMSGuid::operator==(const CMSGuid& o) const {
  for (int i = 0; i < 16; ++i)
    if (bytes_[i] != o.bytes_[i]) return false;
  return true;
}

// ---- lists ----------------------------------------------------------------------------------------

int CMSIntList::get_Item(int index) const {
  if (index < 0 || index >= get_Count()) throw CMSArgumentException(L"index out of range");
  return items_[static_cast<size_t>(index)];
}

bool CMSIntList::Contains(int value) const {
  for (int v : items_)
    if (v == value) return true;
  return false;
}

std::wstring CMSStringList::get_Item(int index) const {
  if (index < 0 || index >= get_Count()) throw CMSArgumentException(L"index out of range");
  return items_[static_cast<size_t>(index)];
}

}  // namespace SConfigStore
