// The configuration store's basic types: handles, exceptions, times, ids and small value lists.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace SConfigStore {

// Every wrapper object is a small handle. Copies and assignment share the object behind it; a
// default-constructed handle is empty (IsNull).
class CMObject {
public:
  CMObject() = default;
  virtual ~CMObject() = default;
  CMObject(const CMObject&) = default;
  CMObject& operator=(const CMObject&) = default;

  bool IsNull() const { return !impl_; }
  // Gives back a byte vector the store handed out (its memory is freed and the vector left empty).
  static void ReleaseVector(std::vector<unsigned char>& data) { std::vector<unsigned char>().swap(data); }
  // Identity of the shared object (for tests and maps); null handles share identity 0.
  const void* Identity() const { return impl_.get(); }

protected:
  explicit CMObject(std::shared_ptr<void> impl) : impl_(std::move(impl)) {}
  template <class T>
  T* As() const { return static_cast<T*>(impl_.get()); }
  std::shared_ptr<void> impl_;
};

namespace Detail { struct ExceptionData; }

// The store's exception: a message, an optional inner exception and the store operations that were
// running when it was raised. The kinds below derive from it.
class CMException : public CMObject, public std::exception {
public:
  CMException() = default;  // an empty exception (the end of an inner-exception chain)
  explicit CMException(const std::wstring& message);
  explicit CMException(const std::string& message);
  CMException(const std::wstring& message, const CMException& inner);

  std::wstring get_Message() const;
  CMException get_InnerException() const;
  std::wstring get_StackTrace() const;
  const char* what() const noexcept override;

  // Adds a line to the stack trace (the store operation the exception passes through).
  void AddStackLine(const std::wstring& line);

protected:
  Detail::ExceptionData* Data() const;
};

class CMSBaseException : public CMException {
public:
  CMSBaseException() = default;
  explicit CMSBaseException(const std::wstring& message) : CMException(message) {}
  CMSBaseException(const std::wstring& message, const CMException& inner) : CMException(message, inner) {}
  // The message followed by the messages of the inner exceptions, joined by " -> ".
  std::wstring get_MessageSummary() const;
};

// The record was changed by another writer since it was read (its row version moved on).
class CMSDBConcurrencyException : public CMSBaseException {
public:
  explicit CMSDBConcurrencyException(const std::wstring& message) : CMSBaseException(message) {}
};

// A key or argument the store cannot use (unknown key, bad text, unknown query kind).
class CMSArgumentException : public CMSBaseException {
public:
  explicit CMSArgumentException(const std::wstring& message) : CMSBaseException(message) {}
};

// A constraint of the store was violated (duplicate key, invalid number); the message names the field.
class CMSConstraintException : public CMSBaseException {
public:
  CMSConstraintException(const std::wstring& message, const std::wstring& field)
      : CMSBaseException(message), field_(field) {}
  const std::wstring& get_Field() const { return field_; }

private:
  std::wstring field_;
};

class CMSTimeSpan {
public:
  CMSTimeSpan(int hours, int minutes, int seconds)
      : ms_((static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60 + seconds) * 1000) {}
  static CMSTimeSpan FromMilliseconds(int64_t ms) { CMSTimeSpan s(0, 0, 0); s.ms_ = ms; return s; }
  int64_t TotalMilliseconds() const { return ms_; }

private:
  int64_t ms_;
};

// A point in time, held as UTC milliseconds since 1970. Text forms use local time.
class CMSDateTime {
public:
  CMSDateTime() = default;  // 1970-01-01 00:00:00 UTC
  static CMSDateTime FromUnixMilliseconds(int64_t ms) { CMSDateTime t; t.ms_ = ms; return t; }
  static CMSDateTime Now();
  static CMSDateTime get_Now() { return Now(); }
  static CMSDateTime get_NowUTC() { return Now(); }
  // From 100-ns intervals since 1601-01-01 UTC (sub-millisecond parts are dropped).
  static CMSDateTime FromFileTimeUtc(int64_t fileTime) {
    return FromUnixMilliseconds((fileTime - 116444736000000000LL) / 10000);
  }

  CMSDateTime Add(const CMSTimeSpan& span) const { return FromUnixMilliseconds(ms_ + span.TotalMilliseconds()); }
  int CompareTo(const CMSDateTime& other) const { return ms_ < other.ms_ ? -1 : (ms_ > other.ms_ ? 1 : 0); }
  int64_t UnixMilliseconds() const { return ms_; }
  // 100-ns intervals since 1601-01-01 UTC.
  int64_t ToFileTimeUtc() const { return ms_ * 10000 + 116444736000000000LL; }

  std::wstring ToShortDateString() const;  // "yyyy-MM-dd"
  std::wstring ToShortTimeString() const;  // "HH:mm"
  std::wstring ToLongTimeString() const;   // "HH:mm:ss"
  std::wstring ToString() const;           // "yyyy-MM-dd HH:mm:ss"

  bool operator==(const CMSDateTime& o) const { return ms_ == o.ms_; }

private:
  int64_t ms_ = 0;
};

// A 16-byte id. Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case); parsing accepts the
// braces or none, either letter case, and nothing else.
class CMSGuid {
public:
  CMSGuid() = default;  // all zero
  static CMSGuid New();  // random (version 4)
  static bool TryParse(const std::wstring& text, CMSGuid& out);
  static CMSGuid Parse(const std::wstring& text);  // raises CMSArgumentException
  std::wstring ToString() const;
  bool IsZero() const;
  const uint8_t* Bytes() const { return bytes_; }
  bool operator==(const CMSGuid& o) const;
  bool operator!=(const CMSGuid& o) const { return !(*this == o); }

private:
  uint8_t bytes_[16] = {};
};

class CMSIntList {
public:
  CMSIntList() = default;
  explicit CMSIntList(std::vector<int> v) : items_(std::move(v)) {}
  int get_Count() const { return static_cast<int>(items_.size()); }
  int get_Item(int index) const;  // raises CMSArgumentException outside 0..Count-1
  void Add(int value) { items_.push_back(value); }
  bool Contains(int value) const;
  const std::vector<int>& Items() const { return items_; }
  std::vector<int>::const_iterator begin() const { return items_.begin(); }
  std::vector<int>::const_iterator end() const { return items_.end(); }

private:
  std::vector<int> items_;
};

class CMSStringList {
public:
  int get_Count() const { return static_cast<int>(items_.size()); }
  std::wstring get_Item(int index) const;
  void Add(const std::wstring& s) { items_.push_back(s); }
  const std::vector<std::wstring>& Items() const { return items_; }

private:
  std::vector<std::wstring> items_;
};

// Sort order of an enumeration's filter: field names (checked against the record's fields).
class CMOrderByList {
public:
  void Add(const std::wstring& field, bool ascending = true) { items_.emplace_back(field, ascending); }
  int get_Count() const { return static_cast<int>(items_.size()); }
  const std::vector<std::pair<std::wstring, bool>>& Items() const { return items_; }

private:
  std::vector<std::pair<std::wstring, bool>> items_;
};

enum CMSLogCDRMode { CMSLogCDRModeOff = 0, CMSLogCDRModeFile = 1, CMSLogCDRModeDatabase = 2 };

namespace STarvoServer {
enum CMInternalMatchType {
  UserNumber = 0, GroupNumber = 1, GroupName = 3, GroupIntName = 4, UserName = 5, UserIntName = 6,
  UserH323Alias = 7, SIPUserID = 8, UserMobile = 9
};
enum CMGroupCallingType { Parallel = 0, Random = 1, RoundRobin = 2, Sequential = 3 };
}  // namespace STarvoServer

namespace SFiles {
enum CMFileScope {
  User = 1, UserDefault = 2, Reserved1 = 4, Global = 64, SystemDefault = 128, All = 2147483647
};
}  // namespace SFiles
using SFiles::CMFileScope;

// Text helpers shared by the store and its callers.
std::string ToUtf8(const std::wstring& s);
std::wstring FromUtf8(const std::string& s);

}  // namespace SConfigStore
