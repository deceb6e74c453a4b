/*
 * Keeps points in time as whole seconds since 1970 and intervals as milliseconds, and converts
 * both to and from clock readings, calendar fields, FILETIME values and text. An installed
 * wall-clock source also moves the default STime, the UTC offset and the daylight test, because
 * they read the clock through GetWallClockMs. For text, AsString picks a pattern built from the
 * user locale and Format expands it, while kinds 9 to 14 go to strftime_l instead. UserLocale
 * caches what it reads on first use, so the environment must be set before then.
 */
#include "velklib/Time.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>

#include "TimeInternal.h"

namespace Tools {

namespace {

// Null means that the system clock is read. The pointers are atomic so that a source can be
// swapped while other threads ask for the time.
std::atomic<WallClockSource> g_wallClock{nullptr};
std::atomic<TickSource> g_tickSource{nullptr};

constexpr int64_t kFileTimeEpoch = 116444736000000000LL;  // 1601 to 1970 in 100 ns units

uint32_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
  // STimeInterval::Now extends it past the wrap.
  return static_cast<uint32_t>(ms);
}

// A zone other than Local gives UTC fields; its offset is not applied here. On failure, which
// includes times before 1970, the fields are zeroed, so a caller that ignores the result, as
// Format does, still works on defined values.
bool BreakDown(int64_t seconds, int zone, std::tm& out) {
  out = std::tm{};
  if (seconds < 0) return false;
  time_t t = static_cast<time_t>(seconds);
  bool ok = zone == STime::Local ? localtime_r(&t, &out) != nullptr : gmtime_r(&t, &out) != nullptr;
  if (!ok) out = std::tm{};
  return ok;
}

const char* const kEnglishMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kEnglishDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The digits argument is a minimum width: 7 with 2 digits gives "07", and 12 with 1 digit gives
// "12". The buffer limits the text to 31 characters, however long a run of pattern letters asks
// for.
void AppendNumber(std::string& out, int value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*d", digits, value);
  out += text;
}

// Gives for example "h:mm:ss a" or "hh:mm:ss". The "a" does more than print AM or PM: Format takes
// it as the signal to count hours from 1 to 12, so it has to stay in the twelve-hour pattern.
std::string TimePattern(bool seconds) {
  const LocaleInfo& loc = UserLocale();
  std::string p = loc.twelveHour ? "h" : "hh";
  p += loc.timeSeparator + "mm";
  if (seconds) p += loc.timeSeparator + "ss";
  if (loc.twelveHour) p += " a";
  return p;
}

std::string DatePattern(int form) {  // 0 long, 1 medium, 2 short
  const LocaleInfo& loc = UserLocale();
  switch (form) {
    case 0:
      return loc.dateOrder == 0   ? "wwww MMMM d, yyyy"
             : loc.dateOrder == 1 ? "wwww d MMMM yyyy"
                                  : "wwww yyyy MMMM d";
    case 1:
      return loc.dateOrder == 0 ? "www MMM d, yy" : loc.dateOrder == 1 ? "www d MMM yy" : "www yy MMM d";
    default: {
      const std::string& s = loc.dateSeparator;
      return loc.dateOrder == 0   ? "MM" + s + "dd" + s + "yy"
             : loc.dateOrder == 1 ? "dd" + s + "MM" + s + "yy"
                                  : "yy" + s + "MM" + s + "dd";
    }
  }
}

// The platform's own date and time texts (kinds 9 to 14): the system locale is the POSIX one, the
// user locale the one of the environment.
std::string PlatformFormat(int64_t seconds, int which, bool user) {
  std::tm tm{};
  if (!BreakDown(seconds, STime::Local, tm)) return std::string();
  // An environment that names an unknown locale makes newlocale fail, and the "C" locale then
  // stands in.
  locale_t loc = user ? newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0)) : static_cast<locale_t>(0);
  if (!loc) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return std::string();
  const char* format = which == 0 ? "%A, %d %B %Y" : which == 1 ? nl_langinfo_l(D_FMT, loc) : nl_langinfo_l(T_FMT, loc);
  char text[256];
  size_t n = strftime_l(text, sizeof text, format, &tm, loc);
  // The format may point into the locale's own data, so the locale is freed after strftime_l has
  // used it. A text that does not fit the buffer gives n as 0 and thus an empty string.
  freelocale(loc);
  return std::string(text, n);
}

}  // namespace

// --- locale ----------------------------------------------------------------------------------------

const LocaleInfo& UserLocale() {
  // Initialising a function-local static runs this once, even when several threads arrive
  // together. Later changes of the environment have no effect on the cached values.
  static const LocaleInfo info = [] {
    LocaleInfo li;
    locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (!loc) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // With no locale at all, the defaults of LocaleInfo remain: empty names, "AM" and "PM", ":"
    // and "/", 24 hours, month first.
    if (!loc) return li;
    auto text = [&](nl_item item) {
      const char* v = nl_langinfo_l(item, loc);
      return std::string(v ? v : "").substr(0, 99);
    };
    for (int i = 0; i < 12; ++i) {
      // Adding i relies on the langinfo items for months and days being numbered consecutively,
      // January and Sunday first.
      li.months[i] = text(MON_1 + i);
      li.shortMonths[i] = text(ABMON_1 + i);
    }
    for (int i = 0; i < 7; ++i) {
      li.days[i] = text(DAY_1 + i);
      li.shortDays[i] = text(ABDAY_1 + i);
    }
    li.am = text(AM_STR);
    li.pm = text(PM_STR);
    // Locales with a 24-hour clock often leave these texts empty, yet a pattern with "a" still
    // needs something to print.
    if (li.am.empty()) li.am = "AM";
    if (li.pm.empty()) li.pm = "PM";
    std::string tfmt = text(T_FMT);
    li.twelveHour = tfmt.find("%I") != std::string::npos || tfmt.find("%r") != std::string::npos ||
                    tfmt.find("%l") != std::string::npos;
    // The separator is the first character that follows the hour conversion.
    size_t h = tfmt.find_first_of("HIkl", 1);
    // In "%H:%M:%S" the H is at 1 and the ":" at 2 becomes the separator. A format such as "%T"
    // has no hour letter, so the default ":" stays, as it does when another conversion follows
    // directly.
    if (h != std::string::npos && h + 1 < tfmt.size() && tfmt[h + 1] != '%') li.timeSeparator = tfmt.substr(h + 1, 1);
    std::string dfmt = text(D_FMT);
    size_t d = dfmt.find_first_of("de"), m = dfmt.find_first_of("mbB"), y = dfmt.find_first_of("yYCF");
    // %F and %D are shorthands for year-month-day with dashes and month/day/year with slashes.
    // They hide the separate letters that the other branch compares, so they are handled first.
    if (dfmt.find('F') != std::string::npos || dfmt.find('D') != std::string::npos) {
      if (dfmt.find('F') != std::string::npos) {
        li.dateOrder = 2;
        li.dateSeparator = '-';
      } else {
        li.dateOrder = 0;
        li.dateSeparator = '/';
      }
    } else if (d != std::string::npos && m != std::string::npos && y != std::string::npos) {
      // The order follows from the letter positions: "%d.%m.%Y" has d at 1, m at 4 and y at 7,
      // which gives order 1, and the character after the first letter, ".", becomes the separator.
      li.dateOrder = (y < m && m < d) ? 2 : (d < m) ? 1 : 0;
      size_t first = std::min({d, m, y});
      if (first + 1 < dfmt.size() && dfmt[first + 1] != '%') li.dateSeparator = dfmt.substr(first + 1, 1);
    }
    freelocale(loc);
    return li;
  }();
  return info;
}

// --- clocks --------------------------------------------------------------------------------------------

void SetTickSource(TickSource source) { g_tickSource.store(source, std::memory_order_release); }

uint32_t GetTickCount32() {
  // The pointer is loaded once and both tested and called through the local copy, so a concurrent
  // reset to null cannot fall between test and call.
  if (TickSource source = g_tickSource.load(std::memory_order_acquire)) return source();
  return MonotonicMs();
}

// Reads the system clock even when a tick source is installed, unlike GetTickCount32.
uint32_t GetMilliseconds() { return MonotonicMs(); }

void SetWallClockSource(WallClockSource source) { g_wallClock.store(source, std::memory_order_release); }

int64_t GetWallClockMs() {
  if (WallClockSource source = g_wallClock.load(std::memory_order_acquire)) return source();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool LocalTimeOf(int64_t wallMs, std::tm& out, int& milliseconds) {
  int64_t seconds = wallMs / 1000;
  int64_t ms = wallMs % 1000;
  // Division truncates toward zero, so a negative remainder is moved up into 0 to 999 and a second
  // is borrowed: -1 ms becomes second -1 with 999 ms.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  milliseconds = static_cast<int>(ms);
  return localtime_r(&t, &out) != nullptr;
}

bool SafeLocalTime(int64_t seconds, std::tm* out) {
  if (!out) return false;
  return BreakDown(seconds, STime::Local, *out);
}

int GetLocalUtcOffsetMinutes() {
  time_t now = static_cast<time_t>(GetWallClockMs() / 1000);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return 0;
  // tm_gmtoff counts seconds east of UTC and includes daylight time, so -14400 gives -240.
  return static_cast<int>(tm.tm_gmtoff / 60);
}

bool IsDaylightTime() {
  time_t now = static_cast<time_t>(GetWallClockMs() / 1000);
  std::tm tm{};
  return localtime_r(&now, &tm) && tm.tm_isdst > 0;
}

// --- STimeInterval ---------------------------------------------------------------------------------------

STimeInterval::STimeInterval(int64_t ms, long seconds, long minutes, long hours, int days) {
  Set(ms, seconds, minutes, hours, days);
}

void STimeInterval::Set(int64_t ms, long seconds, long minutes, long hours, int days) {
  // The parts need not be normalised: 1 day and 2 hours become 26 hours, or 93600000 ms, and
  // negative parts subtract. Widening days first makes the whole sum 64-bit.
  milliseconds = (((static_cast<int64_t>(days) * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000 + ms;
}

int STimeInterval::Compare(const SObject& other) const {
  const auto* peer = dynamic_cast<const STimeInterval*>(&other);
  if (!peer) return SObject::Compare(other);
  return milliseconds < peer->milliseconds ? -1 : milliseconds > peer->milliseconds ? 1 : 0;
}

// Width and precision of the stream select the layout. The size of the precision is the number of
// decimals, at most 3, and a negative precision adds a days field. A leading field appears when it
// is nonzero, when a larger field precedes it, or when the width asks for it. With width 8 and
// precision 0, 5000 ms gives "0:00:05", which zero fill pads to "00:00:05".
void STimeInterval::PrintOn(std::ostream& out) const {
  const char oldFill = out.fill('0');
  const std::streamsize width = out.width(0);
  std::streamsize precision = out.precision();
  const bool withDays = precision < 0;
  int decimals = static_cast<int>(withDays ? -precision : precision);
  if (decimals > 3) decimals = 3;

  // A negative interval is written with its sign in front of the magnitude.
  int64_t value = milliseconds;
  std::string text;
  if (value < 0) {
    text += '-';
    value = -value;
  }
  bool before = false;
  int64_t rest = value;
  if (withDays) {
    int64_t days = rest / 86400000;
    rest %= 86400000;
    if (days > 0 || decimals + 9 < width) {
      text += std::to_string(days) + ":";
      before = true;
    }
  }
  int64_t hours = rest / 3600000;
  rest %= 3600000;
  if (before || hours > 0 || decimals + 6 < width) {
    char b[32];
    std::snprintf(b, sizeof b, before ? "%02lld:" : "%lld:", static_cast<long long>(hours));
    text += b;
    before = true;
  }
  int64_t minutes = rest / 60000;
  rest %= 60000;
  if (before || minutes >= 1 || decimals + 3 < width) {
    char b[32];
    std::snprintf(b, sizeof b, before ? "%02lld:" : "%lld:", static_cast<long long>(minutes));
    text += b;
    before = true;
  }
  int64_t seconds = rest / 1000;
  {
    char b[32];
    std::snprintf(b, sizeof b, before ? "%02lld" : "%lld", static_cast<long long>(seconds));
    text += b;
  }
  if (decimals > 0) {
    int ms = static_cast<int>(rest % 1000);
    // Decimals are cut, not rounded: 987 ms with 2 decimals is divided by 10 and prints ".98".
    static const int divisors[] = {1, 100, 10, 1};
    char b[16];
    std::snprintf(b, sizeof b, ".%0*d", decimals, ms / divisors[decimals]);
    text += b;
  }
  // The width was cleared when it was read. It goes back before the insertion, which pads with the
  // '0' fill still in force and then clears the width again.
  out.width(width);
  out << text;
  out.fill(oldFill);
}

void STimeInterval::ReadFrom(std::istream& in) {
  double parts[4] = {0, 0, 0, 0};  // seconds, minutes, hours, days
  double number = 0;
  if (!(in >> number)) {
    milliseconds = 0;
    return;
  }
  parts[0] = number;
  // Each colon moves the earlier numbers one unit up, so "1:02:05" ends as 5 seconds, 2 minutes
  // and 1 hour. With more than four numbers the leftmost ones drop out.
  while (in.peek() == ':') {
    in.get();
    parts[3] = parts[2];
    parts[2] = parts[1];
    parts[1] = parts[0];
    if (!(in >> number)) {
      // A missing number counts as 0. Clearing failbit lets the loop look at the next character,
      // so "1::30" reads as 1 hour, 0 minutes, 30 seconds.
      in.clear(in.rdstate() & ~std::ios_base::failbit);
      number = 0;
    }
    parts[0] = number;
  }
  // Floor keeps the fraction positive for negative input: -1.5 splits into -2 seconds and 500 ms.
  double whole = std::floor(parts[0]);
  int64_t ms = static_cast<int64_t>(std::llround((parts[0] - whole) * 1000.0)) % 1000;
  Set(ms, static_cast<long>(whole), static_cast<long>(parts[1]), static_cast<long>(parts[2]),
      static_cast<int>(parts[3]));
}

STimeInterval STimeInterval::Now() {
  static std::mutex lock;
  static uint32_t previous = 0;
  static int64_t offset = 0;
  // The lock also covers the reading. Otherwise a thread storing an older reading late would look
  // like a wrap and add 2^32 ms.
  std::lock_guard<std::mutex> guard(lock);
  uint32_t reading = GetTickCount32();
  // A reading below the previous one counts as one wrap: 4294967290 followed by 10 yields
  // 4294967306. Calls must therefore come at least once per wrap period of about 49.7 days.
  if (reading < previous) offset += int64_t{1} << 32;
  previous = reading;
  return STimeInterval(static_cast<int64_t>(reading) + offset);
}

// --- STime ---------------------------------------------------------------------------------------------

STime::STime() : time(GetWallClockMs() / 1000) {}

STime STime::FromSeconds(int64_t seconds) {
  STime t;
  t.time = seconds;
  return t;
}

STime STime::FromFileTime(uint64_t fileTime) {
  // FILETIME counts 100 ns units, so 10000000 of them make a second; 116444736010000000 gives 1.
  return FromSeconds((static_cast<int64_t>(fileTime) - kFileTimeEpoch) / 10000000);
}

STime::STime(int second, int minute, int hour, int day, int month, int year, int zone) {
  std::tm tm{};
  tm.tm_sec = second;
  tm.tm_min = minute;
  tm.tm_hour = hour;
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  // Out-of-range fields are normalised by mktime and timegm, so 32 January becomes 1 February.
  tm.tm_isdst = -1;  // the tz database decides whether daylight time applies
  if (zone == Local) {
    time_t t = mktime(&tm);
    time = t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
  } else {
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) {
      time = 0;
    } else {
      time = static_cast<int64_t>(t);
      // The zone is in minutes east of UTC: 12:00 with zone 60 is 11:00 UTC. The shift is skipped
      // when it would bring the time to zero or below.
      if (static_cast<int64_t>(zone) * 60 < time) time -= static_cast<int64_t>(zone) * 60;
    }
  }
}

STime::STime(uint32_t low, uint32_t high, int kind) {
  if (kind == 0) {
    // Kind 0 takes low as signed 32-bit seconds and ignores high; 0xFFFFFFFF becomes -1.
    time = static_cast<int32_t>(low);
    return;
  }
  const uint64_t fileTime = (static_cast<uint64_t>(high) << 32) | low;
  const int64_t seconds = (static_cast<int64_t>(fileTime) - kFileTimeEpoch) / 10000000;
  if (kind == 1) {
    time = seconds;
    return;
  }
  // A local FILETIME: its fields are local time.
  std::tm tm{};
  time_t t = static_cast<time_t>(seconds);
  // gmtime_r splits the value without a zone shift, and mktime below reads those same fields as
  // local time, which turns local into UTC.
  if (!gmtime_r(&t, &tm)) {
    time = 0;
    return;
  }
  tm.tm_isdst = -1;
  time_t local = mktime(&tm);
  time = local == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(local);
}

int STime::Compare(const SObject& other) const {
  const auto* peer = dynamic_cast<const STime*>(&other);
  if (!peer) return SObject::Compare(other);
  return time < peer->time ? -1 : time > peer->time ? 1 : 0;
}

void STime::PrintOn(std::ostream& out) const { out << AsString(0, Local); }

void STime::ReadFrom(std::istream& in) {
  std::string text;
  // The newline or NUL that ends the text is consumed too, so the next read starts after it.
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\0' && c != '\n'; c = in.get())
    text += static_cast<char>(c);
  time = ParseDate(text, GetWallClockMs() / 1000);
}

STime STime::operator+(const STimeInterval& interval) const {
  // The interval is truncated to whole seconds, so 1999 ms adds 1.
  return FromSeconds(time + interval.GetMilliseconds() / 1000);
}

STime STime::operator-(const STimeInterval& interval) const {
  return FromSeconds(time - interval.GetMilliseconds() / 1000);
}

STimeInterval STime::operator-(const STime& other) const { return (time - other.time) * 1000; }

STimeInterval STime::TickDiff(const STime& other) const { return (time - other.time) * 1000; }

uint64_t STime::ToFileTime() const {
  // This is the start of 1601, where FILETIME begins; an earlier time has no unsigned value and
  // becomes 0.
  if (time < -11644473600LL) return 0;
  return static_cast<uint64_t>(time * 10000000 + kFileTimeEpoch);
}

std::string STime::Format(const char* pattern, int zone) const {
  if (!pattern) return "<invalidarg>";
  std::tm tm{};
  BreakDown(time, zone, tm);
  const LocaleInfo& loc = UserLocale();
  // The whole pattern is searched beforehand because "h" usually stands before "a".
  const bool twelveHour = std::strchr(pattern, 'a') != nullptr;
  std::string out;
  for (const char* p = pattern; *p;) {
    const char c = *p;
    int run = 1;
    while (p[run] == c) ++run;
    // Moving past the run first lets the cases below look at the character after it: "MMME" and
    // "wwwe" ask for English names whatever the locale.
    p += run;
    switch (c) {
      case 'M':
        if (run == 3 && *p == 'E') {
          ++p;
          out += kEnglishMonths[tm.tm_mon % 12];
        } else if (run <= 2) {
          AppendNumber(out, tm.tm_mon + 1, run);
        } else {
          out += run == 3 ? loc.shortMonths[tm.tm_mon % 12] : loc.months[tm.tm_mon % 12];
        }
        break;
      case 'd':
        AppendNumber(out, tm.tm_mday, run);
        break;
      case 'h': {
        int hour = tm.tm_hour;
        if (twelveHour) {
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        AppendNumber(out, hour, run);
        break;
      }
      case 'm':
        AppendNumber(out, tm.tm_min, run);
        break;
      case 's':
        AppendNumber(out, tm.tm_sec, run);
        break;
      case 'a':
        out += tm.tm_hour < 12 ? loc.am : loc.pm;
        break;
      case 'w':
        if (run == 3 && *p == 'e') {
          ++p;
          out += kEnglishDays[tm.tm_wday % 7];
        } else {
          out += run <= 3 ? loc.shortDays[tm.tm_wday % 7] : loc.days[tm.tm_wday % 7];
        }
        break;
      case 'y': {
        char text[16];
        int year = tm.tm_year + 1900;
        if (run <= 2)
          std::snprintf(text, sizeof text, "%02u", static_cast<unsigned>(year % 100));
        else
          std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(year));
        out += text;
        break;
      }
      case 'z': {
        char text[16];
        if (zone == Local) {
          int offset = static_cast<int>(tm.tm_gmtoff / 60);
          // The sign is printed apart from the magnitude, so an offset of -210 minutes gives
          // "-0330".
          std::snprintf(text, sizeof text, "%c%02u%02u", offset < 0 ? '-' : '+',
                        static_cast<unsigned>(std::abs(offset) / 60), static_cast<unsigned>(std::abs(offset) % 60));
          out += text;
        } else if (zone == 0) {
          out += "GMT";
        } else {
          out += "+0000";
        }
        break;
      }
      default:
        // Characters without a meaning are copied as they are. There is no quoting, so pattern
        // letters cannot appear as literal text.
        out.append(static_cast<size_t>(run), c);
        break;
    }
  }
  return out;
}

std::string STime::AsString(int kind, int zone) const {
  std::string pattern;
  switch (kind) {
    // Gives for example "Sat, 03 Apr 2010 10:30:00 +0200", with English names in every locale.
    case 0: return Format("wwwe, dd MMME yyyy hh:mm:ss z", zone);
    case 1: pattern = TimePattern(true) + " " + DatePattern(0); break;
    case 2: pattern = DatePattern(0); break;
    case 3: pattern = TimePattern(true); break;
    case 4: pattern = TimePattern(false) + " " + DatePattern(1); break;
    case 5: pattern = DatePattern(1); break;
    case 6: pattern = TimePattern(false) + " " + DatePattern(2); break;
    case 7: pattern = DatePattern(2); break;
    case 8: pattern = TimePattern(false); break;
    // Kinds 9 to 14 show local time whatever zone is passed.
    case 9: return PlatformFormat(time, 0, false);
    case 10: return PlatformFormat(time, 1, false);
    case 11: return PlatformFormat(time, 2, false);
    case 12: return PlatformFormat(time, 0, true);
    case 13: return PlatformFormat(time, 1, true);
    case 14: return PlatformFormat(time, 2, true);
    default: return std::string();
  }
  if (zone != Local) pattern += " z";
  return Format(pattern.c_str(), zone);
}

}  // namespace Tools
