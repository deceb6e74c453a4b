// Points in time (whole seconds, 64-bit), time intervals (signed 64-bit milliseconds) and the
// millisecond clocks. Calendar conversions use the tz database (localtime_r, gmtime_r).
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "velklib/Object.h"

namespace Tools {

// --- clocks ---------------------------------------------------------------------------------------

// The 32-bit millisecond tick counter behind STimeInterval::Now (CLOCK_MONOTONIC by default). Tests
// install their own to drive the wrap logic; null restores the monotonic clock.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);
uint32_t GetTickCount32();

// A 32-bit millisecond clock for media timing (CLOCK_MONOTONIC, wrapping freely).
uint32_t GetMilliseconds();

// Wall clock in milliseconds since 1970-01-01 00:00 UTC. Tests replace the source; null restores
// the system clock. STime() and the trace line header read it.
using WallClockSource = int64_t (*)();
void SetWallClockSource(WallClockSource source);
int64_t GetWallClockMs();

// Local broken-down time of a wall-clock reading; false when the conversion fails.
bool LocalTimeOf(int64_t wallMs, std::tm& out, int& milliseconds);

// Local time of `seconds` into `out`; a negative value or a failed conversion gives all-zero fields
// and false.
bool SafeLocalTime(int64_t seconds, std::tm* out);

// Current offset of local time from UTC in minutes east, and whether daylight time applies now.
int GetLocalUtcOffsetMinutes();
bool IsDaylightTime();

// The date order the date parser uses for three small numbers joined by '/' (0 month-day-year,
// 1 day-month-year, 2 year-month-day); by default the user's locale's, read once. Tests set it;
// -1 returns to the locale's.
void SetLocaleDateOrder(int order);

// --- STimeInterval -----------------------------------------------------------------------------------

class STimeInterval : public SObject {
public:
  STimeInterval() = default;
  STimeInterval(int64_t milliseconds) : milliseconds(milliseconds) {}  // NOLINT: ints convert
  STimeInterval(int64_t milliseconds, long seconds, long minutes = 0, long hours = 0, int days = 0);
  STimeInterval(const STimeInterval&) = default;
  STimeInterval& operator=(const STimeInterval&) = default;

  void Set(int64_t milliseconds, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);

  int64_t GetMilliseconds() const { return milliseconds; }
  int64_t GetSeconds() const { return milliseconds / 1000; }

  int Compare(const SObject& other) const override;
  // [d:]h:mm:ss[.fff]: the stream's precision gives the decimals (negative: with days), its width
  // the width of the whole text.
  void PrintOn(std::ostream& out) const override;
  // Numbers separated by ':', the last being the seconds with an optional fraction.
  void ReadFrom(std::istream& in) override;
  SObject* Clone() const override { return new STimeInterval(*this); }

  friend bool operator<(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds < b.milliseconds; }
  friend bool operator<=(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds <= b.milliseconds; }
  friend bool operator>(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds > b.milliseconds; }
  friend bool operator>=(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds >= b.milliseconds; }
  friend bool operator==(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds == b.milliseconds; }
  friend bool operator!=(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds != b.milliseconds; }

  friend STimeInterval operator+(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds + b.milliseconds; }
  friend STimeInterval operator-(const STimeInterval& a, const STimeInterval& b) { return a.milliseconds - b.milliseconds; }
  STimeInterval operator-() const { return -milliseconds; }
  STimeInterval& operator+=(const STimeInterval& b) { milliseconds += b.milliseconds; return *this; }
  STimeInterval& operator-=(const STimeInterval& b) { milliseconds -= b.milliseconds; return *this; }

  // The monotonic clock: the 32-bit tick counter extended past its wraps (2^32 ms each).
  static STimeInterval Now();

private:
  int64_t milliseconds = 0;
};

// --- STime ---------------------------------------------------------------------------------------------

class STime : public SObject {
public:
  static constexpr int Local = 9999;  // zone argument: the machine's local time

  STime();  // now
  // Fields (month 1 to 12); zone Local takes them as local time, any other value as a zone offset in
  // minutes east of UTC.
  STime(int second, int minute, int hour, int day, int month, int year, int zone = Local);
  // kind 0: `low` is the seconds; kind 1: (low, high) is a FILETIME in UTC; kind 2: a FILETIME in
  // local time.
  STime(uint32_t low, uint32_t high, int kind);
  STime(const STime&) = default;
  STime& operator=(const STime&) = default;

  static STime FromSeconds(int64_t seconds);
  static STime FromFileTime(uint64_t fileTime);  // UTC

  int64_t GetTime() const { return time; }   // seconds since 1970; negative means not set
  void SetTime(int64_t seconds) { time = seconds; }

  int Compare(const SObject& other) const override;
  void PrintOn(std::ostream& out) const override;  // AsString(0, Local)
  // A free-form date text; the current local date is the default. An error gives -1.
  void ReadFrom(std::istream& in) override;
  SObject* Clone() const override { return new STime(*this); }

  STime operator+(const STimeInterval& interval) const;  // whole seconds of the interval
  STime operator-(const STimeInterval& interval) const;
  STimeInterval operator-(const STime& other) const;     // difference in milliseconds
  STimeInterval TickDiff(const STime& other) const;      // this minus other, whole seconds
  friend bool operator==(const STime& a, const STime& b) { return a.time == b.time; }
  friend bool operator!=(const STime& a, const STime& b) { return a.time != b.time; }
  friend bool operator<(const STime& a, const STime& b) { return a.time < b.time; }
  friend bool operator<=(const STime& a, const STime& b) { return a.time <= b.time; }
  friend bool operator>(const STime& a, const STime& b) { return a.time > b.time; }
  friend bool operator>=(const STime& a, const STime& b) { return a.time >= b.time; }

  uint64_t ToFileTime() const;  // 100 ns units since 1601 (UTC); 0 when not representable
  std::string Format(const char* pattern, int zone = Local) const;
  std::string AsString(int kind = 0, int zone = Local) const;

  // Parses a date text (the ReadFrom grammar) with `now` as the default; -1 on error.
  static int64_t ParseDate(const std::string& text, int64_t now);

private:
  int64_t time = 0;
};

}  // namespace Tools
