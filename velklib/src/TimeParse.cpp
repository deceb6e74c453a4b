// Free-form date texts: "now", "tomorrow", "3/4/2010 10:30 pm", "17-Jun-1992 12:00 EDT",
// "2010-04-03", "next friday", "2 hours ago". Items (time, zone, date, day, relative, plain number)
// may come in any order; each of time, zone, date and day at most once.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TimeInternal.h"
#include "velklib/Time.h"

namespace Tools {

namespace {

// A negative value means no override, and the order then comes from the user locale.
std::atomic<int> g_dateOrderOverride{-1};

int DateOrder() {
  int forced = g_dateOrderOverride.load(std::memory_order_relaxed);
  if (forced >= 0) return forced;
  static const int order = UserLocale().dateOrder;  // read once for the life of the process
  return order;
}

// T_CHAR carries a punctuation character in ch. T_ID marks an unknown word; no item accepts it, so
// one such word makes the whole text fail.
enum Tok {
  T_END, T_UNUMBER, T_SNUMBER, T_MONTH, T_DAY, T_MERIDIAN, T_ZONE, T_DAYZONE, T_DST,
  T_MINUTE_UNIT, T_MONTH_UNIT, T_SEC_UNIT, T_AGO, T_ID, T_CHAR
};
enum Meridian { MerAm, MerPm, Mer24 };
// DstMaybe leaves the decision to the local time zone's rules for the resulting time.
enum DstMode { DstOn, DstOff, DstMaybe };

// The meaning of value depends on the type: a count, a month from 1, a weekday, minutes west of
// UTC, or the size of a unit.
struct Token {
  Tok type = T_END;
  long value = 0;
  char ch = 0;
};

struct Word {
  const char* name;
  Tok type;
  long value;
};

constexpr long Hour(long h) { return h * 60; }

// Names are in lower case because LookupWord lowers the word first. Three-letter forms are matched
// as prefixes, so extra entries such as "sept", "tues" and "thurs" are there for the longer short
// forms, which have to match in full.
const Word kMonthDay[] = {
    {"january", T_MONTH, 1},  {"february", T_MONTH, 2},  {"march", T_MONTH, 3},
    {"april", T_MONTH, 4},    {"may", T_MONTH, 5},       {"june", T_MONTH, 6},
    {"july", T_MONTH, 7},     {"august", T_MONTH, 8},    {"september", T_MONTH, 9},
    {"sept", T_MONTH, 9},     {"october", T_MONTH, 10},  {"november", T_MONTH, 11},
    {"december", T_MONTH, 12}, {"sunday", T_DAY, 0},     {"monday", T_DAY, 1},
    {"tuesday", T_DAY, 2},    {"tues", T_DAY, 2},        {"wednesday", T_DAY, 3},
    {"wednes", T_DAY, 3},     {"thursday", T_DAY, 4},    {"thur", T_DAY, 4},
    {"thurs", T_DAY, 4},      {"friday", T_DAY, 5},      {"saturday", T_DAY, 6},
};

// Months and years have no fixed length, so they are counted in months and resolved by
// RelativeMonth. The other units are fixed numbers of minutes or seconds.
const Word kUnits[] = {
    {"year", T_MONTH_UNIT, 12},           {"month", T_MONTH_UNIT, 1},
    {"fortnight", T_MINUTE_UNIT, 14 * 24 * 60}, {"week", T_MINUTE_UNIT, 7 * 24 * 60},
    {"day", T_MINUTE_UNIT, 24 * 60},      {"hour", T_MINUTE_UNIT, 60},
    {"minute", T_MINUTE_UNIT, 1},         {"min", T_MINUTE_UNIT, 1},
    {"second", T_SEC_UNIT, 1},            {"sec", T_SEC_UNIT, 1},
};

// Words such as "next" and "last" act as plain numbers, so "next week" is a count of 1 followed by
// a unit. "tomorrow" is itself a unit of 1440 minutes. "second" is absent from the ordinals
// because kUnits already has it as a unit of time.
const Word kOther[] = {
    {"tomorrow", T_MINUTE_UNIT, 24 * 60}, {"yesterday", T_MINUTE_UNIT, -24 * 60},
    {"today", T_MINUTE_UNIT, 0},          {"now", T_MINUTE_UNIT, 0},
    {"last", T_UNUMBER, -1},              {"this", T_MINUTE_UNIT, 0},
    {"next", T_UNUMBER, 1},               {"first", T_UNUMBER, 1},
    {"third", T_UNUMBER, 3},              {"fourth", T_UNUMBER, 4},
    {"fifth", T_UNUMBER, 5},              {"sixth", T_UNUMBER, 6},
    {"seventh", T_UNUMBER, 7},            {"eighth", T_UNUMBER, 8},
    {"ninth", T_UNUMBER, 9},              {"tenth", T_UNUMBER, 10},
    {"eleventh", T_UNUMBER, 11},          {"twelfth", T_UNUMBER, 12},
    {"ago", T_AGO, 1},
};

// Offsets in minutes west of UTC; daylight zones carry their standard offset.
const Word kZones[] = {
    {"gmt", T_ZONE, Hour(0)},      {"ut", T_ZONE, Hour(0)},       {"utc", T_ZONE, Hour(0)},
    {"wet", T_ZONE, Hour(0)},      {"bst", T_DAYZONE, Hour(0)},   {"wat", T_ZONE, Hour(1)},
    {"at", T_ZONE, Hour(2)},       {"ast", T_ZONE, Hour(4)},      {"adt", T_DAYZONE, Hour(4)},
    {"est", T_ZONE, Hour(5)},      {"edt", T_DAYZONE, Hour(5)},   {"cst", T_ZONE, Hour(6)},
    {"cdt", T_DAYZONE, Hour(6)},   {"mst", T_ZONE, Hour(7)},      {"mdt", T_DAYZONE, Hour(7)},
    {"pst", T_ZONE, Hour(8)},      {"pdt", T_DAYZONE, Hour(8)},   {"yst", T_ZONE, Hour(9)},
    {"ydt", T_DAYZONE, Hour(9)},   {"hst", T_ZONE, Hour(10)},     {"hdt", T_DAYZONE, Hour(10)},
    {"cat", T_ZONE, Hour(10)},     {"ahst", T_ZONE, Hour(10)},    {"nt", T_ZONE, Hour(11)},
    {"idlw", T_ZONE, Hour(12)},    {"cet", T_ZONE, -Hour(1)},     {"met", T_ZONE, -Hour(1)},
    {"mewt", T_ZONE, -Hour(1)},    {"mest", T_DAYZONE, -Hour(1)}, {"swt", T_ZONE, -Hour(1)},
    {"sst", T_DAYZONE, -Hour(1)},  {"fwt", T_ZONE, -Hour(1)},     {"fst", T_DAYZONE, -Hour(1)},
    {"eet", T_ZONE, -Hour(2)},     {"bt", T_ZONE, -Hour(3)},      {"zp4", T_ZONE, -Hour(4)},
    {"zp5", T_ZONE, -Hour(5)},     {"zp6", T_ZONE, -Hour(6)},     {"wast", T_ZONE, -Hour(7)},
    {"wadt", T_DAYZONE, -Hour(7)}, {"cct", T_ZONE, -Hour(8)},     {"jst", T_ZONE, -Hour(9)},
    {"east", T_ZONE, -Hour(10)},   {"eadt", T_DAYZONE, -Hour(10)}, {"gst", T_ZONE, -Hour(10)},
    {"nzt", T_ZONE, -Hour(12)},    {"nzst", T_ZONE, -Hour(12)},   {"nzdt", T_DAYZONE, -Hour(12)},
    {"idle", T_ZONE, -Hour(12)},
};

// Matches the full word and leaves out untouched when nothing fits, so tables can be tried in turn
// with the same token.
template <size_t N>
bool Find(const Word (&table)[N], const std::string& word, Token& out) {
  for (const Word& w : table) {
    if (word == w.name) {
      out.type = w.type;
      out.value = w.value;
      return true;
    }
  }
  return false;
}

std::string LowerAscii(std::string s) {
  // The cast matters for bytes from 0x80 up: a negative char would be outside the range tolower
  // accepts.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first match wins, so the order of the lookups settles clashes: English month and day names
// come before units, zones and the names of the user's locale.
Token LookupWord(const std::string& original) {
  Token t;
  const std::string word = LowerAscii(original);
  if (word == "am" || word == "a.m.") return {T_MERIDIAN, MerAm, 0};
  if (word == "pm" || word == "p.m.") return {T_MERIDIAN, MerPm, 0};

  // Three letters (or three and a dot) abbreviate a month or day name.
  std::string key = word;
  bool abbrev = key.size() == 3;
  // "jun." is cut to "jun" and then matched like any three-letter form.
  if (key.size() == 4 && key[3] == '.') {
    abbrev = true;
    key.resize(3);
  }
  for (const Word& w : kMonthDay) {
    if (abbrev ? std::string(w.name).compare(0, 3, key) == 0 : key == w.name) return {w.type, w.value, 0};
  }
  if (word == "dst") return {T_DST, 0, 0};
  if (Find(kUnits, word, t)) return t;
  // A plural is tried by dropping its "s", so "hours" finds "hour". The length test keeps a lone
  // "s" for the one-letter zones below.
  if (word.size() > 1 && word.back() == 's' && Find(kUnits, word.substr(0, word.size() - 1), t)) return t;
  if (Find(kOther, word, t)) return t;
  if (Find(kZones, word, t)) return t;

  // Military zones: one letter.
  if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0])) && word[0] != 'j') {
    char c = word[0];
    // a to i are 1 to 9 hours west, k to m 10 to 12, n to y 1 to 12 hours east, and z is UTC. The
    // letter j is excluded above, which is why k is simply its distance from a, 10.
    long h = c == 'z' ? 0 : c <= 'i' ? c - 'a' + 1 : c <= 'm' ? c - 'a' : -(c - 'n' + 1);
    return {T_ZONE, Hour(h), 0};
  }

  std::string undotted;
  for (char c : word)
    if (c != '.') undotted += c;
  // Removing the dots lets "e.s.t." match "est".
  if (undotted != word && Find(kZones, undotted, t)) return t;

  // The user's locale: month names, then day names (Monday 1 ... Sunday 7).
  const LocaleInfo& loc = UserLocale();
  for (int i = 0; i < 12; ++i)
    if (word == LowerAscii(loc.months[i]) || word == LowerAscii(loc.shortMonths[i])) return {T_MONTH, i + 1, 0};
  // Sunday is 7 here but 0 in the English table. RelativeDate takes the difference modulo 7, so
  // both mean the same day.
  for (int i = 0; i < 7; ++i)
    if (word == LowerAscii(loc.days[i]) || word == LowerAscii(loc.shortDays[i])) return {T_DAY, i == 0 ? 7 : i, 0};
  return {T_ID, 0, 0};
}

// Splits the text into tokens and closes the list with T_END, which Parser::Peek relies on. Words
// are classified here already, so the parser sees no text.
std::vector<Token> Lex(const std::string& text) {
  std::vector<Token> tokens;
  size_t i = 0;
  const size_t n = text.size();
  // Past the end this yields 0, which is neither digit nor letter, so the scans below stop without
  // their own bounds test.
  auto at = [&](size_t k) { return k < n ? static_cast<unsigned char>(text[k]) : 0; };
  while (i < n) {
    unsigned char c = at(i);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    // A sign directly before digits belongs to the number, so "2010-04-03" becomes 2010, -4 and
    // -3. NumberItem recognises ISO dates by that shape.
    if (std::isdigit(c) || c == '-' || c == '+') {
      int sign = 0;
      if (c == '-' || c == '+') {
        sign = c == '-' ? -1 : 1;
        ++i;
        if (!std::isdigit(at(i))) continue;  // a lone sign is skipped
      }
      long value = 0;
      while (std::isdigit(at(i))) {
        // Further digits are dropped once the value reaches 100000000, so it stays at or below
        // 999999999 and cannot overflow a 32-bit long.
        if (value < 100000000L) value = 10 * value + (at(i) - '0');
        ++i;
      }
      if (sign < 0) value = -value;
      tokens.push_back({sign ? T_SNUMBER : T_UNUMBER, value, 0});
      continue;
    }
    // Bytes from 0x80 up count as letters so that month and day names of the user's locale in
    // UTF-8 stay whole.
    if (std::isalpha(c) || c >= 0x80) {
      std::string word;
      while (i < n && (std::isalpha(at(i)) || at(i) == '.' || at(i) >= 0x80)) word += text[i++];
      tokens.push_back(LookupWord(word));
      continue;
    }
    if (c == '(') {
      int depth = 0;
      // Text in parentheses is skipped as a comment, nested pairs included. Without a closing one,
      // the rest of the text is skipped.
      do {
        if (at(i) == '(') ++depth;
        if (at(i) == ')') --depth;
        ++i;
      } while (i < n && depth > 0);
      continue;
    }
    tokens.push_back({T_CHAR, 0, static_cast<char>(c)});
    ++i;
  }
  tokens.push_back({T_END, 0, 0});
  return tokens;
}

// ParseDate fills in today's date and the local zone beforehand, and items overwrite what they
// name. The have fields count items rather than flag them, so a repeated time or date can be
// rejected afterwards.
struct State {
  long year = 0, month = 0, day = 0;
  long hour = 0, minutes = 0, seconds = 0;
  Meridian meridian = Mer24;
  DstMode dst = DstMaybe;
  long timezone = 0;  // minutes west of UTC
  long dayOrdinal = 0, dayNumber = 0;
  long relSeconds = 0, relMonth = 0;
  int haveDate = 0, haveDay = 0, haveRel = 0, haveTime = 0, haveZone = 0;
};

class Parser {
public:
  // The state is held by reference and must outlive the parser. The token list must not be empty,
  // since Peek falls back on its last element.
  Parser(std::vector<Token> tokens, State& st) : tokens(std::move(tokens)), st(st) {}

  // An item that succeeds moves pos forward by at least one token, so the loop ends. After a false
  // result the state may be partly filled and should not be used.
  bool Run() {
    while (Peek().type != T_END)
      if (!Item()) return false;
    return true;
  }

private:
  const Token& Peek(size_t k = 0) const {
    size_t i = pos + k;
    return i < tokens.size() ? tokens[i] : tokens.back();
  }
  bool IsChar(size_t k, char c) const { return Peek(k).type == T_CHAR && Peek(k).ch == c; }
  bool IsUnit(size_t k) const {
    Tok t = Peek(k).type;
    return t == T_MINUTE_UNIT || t == T_SEC_UNIT || t == T_MONTH_UNIT;
  }

  // Adds to what is already there, so "2 weeks 1 day" sums up. Minute units are turned into
  // seconds: 2 weeks are 2 * 10080 * 60 = 1209600.
  void AddRel(long count, const Token& unit) {
    if (unit.type == T_MINUTE_UNIT) st.relSeconds += count * unit.value * 60;
    else if (unit.type == T_SEC_UNIT) st.relSeconds += count * unit.value;
    else st.relMonth += count * unit.value;
  }

  // Expects pos at the unit, with the count already passed. "ago" negates everything gathered so
  // far, so "2 hours 3 minutes ago" gives -(7200 + 180) = -7380 seconds.
  void Rel(long count) {
    AddRel(count, Peek());
    ++pos;
    if (Peek().type == T_AGO) {
      st.relSeconds = -st.relSeconds;
      st.relMonth = -st.relMonth;
      ++pos;
    }
    ++st.haveRel;
  }

  void ZoneOfNumber(long value) {
    st.meridian = Mer24;
    st.dst = DstOff;
    // The number reads as hours and minutes east, while the state keeps minutes west: +0530
    // arrives as 530 and gives -(30 + 300) = -330. Remainder and quotient both take the sign of
    // the value, so -500 gives 300.
    st.timezone = -(value % 100 + (value / 100) * 60);
  }

  void OptionalMeridian() {
    if (Peek().type == T_MERIDIAN) {
      st.meridian = static_cast<Meridian>(Peek().value);
      ++pos;
    } else {
      st.meridian = Mer24;
    }
  }

  void SlashDate(long a, long b, long c) {
    long y, m, d;
    // The first number decides if it can: 32 or more is a year, 13 to 31 a day. A second number of
    // 13 or more must be the day. What remains is ambiguous and follows DateOrder, so 3/4/2010 is
    // 4 March for order 0 and 3 April for order 1. Convert checks the ranges later.
    if (a >= 32) {
      y = a, m = b, d = c;
    } else if (a >= 13) {
      d = a, m = b, y = c;
    } else if (b >= 13) {
      m = a, d = b, y = c;
    } else {
      int order = DateOrder();
      if (order == 1)
        d = a, m = b, y = c;
      else if (order == 2)
        y = a, m = b, d = c;
      else
        m = a, d = b, y = c;
    }
    st.year = y, st.month = m, st.day = d;
  }

  bool Item() {
    const Token t = Peek();
    switch (t.type) {
      case T_UNUMBER: return NumberItem();
      case T_SNUMBER:
        // A signed number can start an item only in front of a unit, as in "-3 days". Zone offsets
        // and the parts of ISO dates are consumed by NumberItem along with the number before them.
        if (IsUnit(1)) {
          ++pos;
          Rel(t.value);
          return true;
        }
        return false;
      case T_MONTH:
        if (Peek(1).type != T_UNUMBER) return false;
        st.month = t.value;
        st.day = Peek(1).value;
        pos += 2;
        // The comma is taken only with a number behind it, as in "June 17, 1992". Without a year
        // the current one stays.
        if (IsChar(0, ',') && Peek(1).type == T_UNUMBER) {
          st.year = Peek(1).value;
          pos += 2;
        }
        ++st.haveDate;
        return true;
      case T_DAY:
        // A bare day name has ordinal 1, which RelativeDate takes as the first such day from the
        // start time on, that day included.
        st.dayOrdinal = 1;
        st.dayNumber = t.value;
        ++pos;
        if (IsChar(0, ',')) ++pos;
        ++st.haveDay;
        return true;
      case T_ZONE:
        st.timezone = t.value;
        st.dst = DstOff;
        ++pos;
        // "est dst" means the daylight form of a standard zone.
        if (Peek().type == T_DST) {
          st.dst = DstOn;
          ++pos;
        }
        ++st.haveZone;
        return true;
      case T_DAYZONE:
        st.timezone = t.value;
        st.dst = DstOn;
        ++pos;
        ++st.haveZone;
        return true;
      case T_MINUTE_UNIT:
      case T_SEC_UNIT:
      case T_MONTH_UNIT:
        // A unit without a number counts once, as with "tomorrow". "now" adds nothing but still
        // raises haveRel, which makes ParseDate keep the current time of day.
        Rel(1);
        return true;
      default:
        return false;
    }
  }

  // Tells the items that start with a number apart by the tokens after it. The plain number comes
  // last because it would accept the start of all the other forms.
  bool NumberItem() {
    const long n = Peek().value;
    const Token& next = Peek(1);
    if (next.type == T_MERIDIAN) {
      st.hour = n, st.minutes = 0, st.seconds = 0;
      st.meridian = static_cast<Meridian>(next.value);
      pos += 2;
      ++st.haveTime;
      return true;
    }
    if (IsChar(1, ':') && Peek(2).type == T_UNUMBER) {
      st.hour = n;
      st.minutes = Peek(2).value;
      st.seconds = 0;
      pos += 3;
      if (IsChar(0, ':') && Peek(1).type == T_UNUMBER) {
        st.seconds = Peek(1).value;
        pos += 2;
      }
      // A signed number right after a time is its zone, as in "10:30 -0500".
      if (Peek().type == T_SNUMBER) {
        ZoneOfNumber(Peek().value);
        ++pos;
      } else {
        OptionalMeridian();
      }
      ++st.haveTime;
      return true;
    }
    if (IsChar(1, '/') && Peek(2).type == T_UNUMBER) {
      long b = Peek(2).value;
      if (IsChar(3, '/') && Peek(4).type == T_UNUMBER) {
        SlashDate(n, b, Peek(4).value);
        pos += 5;
      } else {
        // Two numbers are month and day whatever DateOrder says, and the year stays as preset.
        st.month = n, st.day = b;
        pos += 3;
      }
      ++st.haveDate;
      return true;
    }
    if (next.type == T_SNUMBER && Peek(2).type == T_SNUMBER) {  // ISO 8601: 2010-04-03
      // The dashes were read as signs, so negating restores month and day.
      st.year = n, st.month = -next.value, st.day = -Peek(2).value;
      pos += 3;
      ++st.haveDate;
      return true;
    }
    if (next.type == T_MONTH) {
      st.day = n, st.month = next.value;
      pos += 2;
      if (Peek().type == T_UNUMBER) {
        st.year = Peek().value;
        ++pos;
      } else if (Peek().type == T_SNUMBER) {  // 17-Jun-1992
        st.year = -Peek().value;
        ++pos;
      }
      ++st.haveDate;
      return true;
    }
    if (next.type == T_DAY) {
      // The number is the ordinal, so "third monday" lies two weeks after the first one.
      st.dayOrdinal = n, st.dayNumber = next.value;
      pos += 2;
      ++st.haveDay;
      return true;
    }
    if (IsUnit(1)) {
      ++pos;
      Rel(n);
      return true;
    }
    // A plain number: the year once time and date are known, a date of 8 digits, else a time.
    ++pos;
    // In "June 17 12:00 1992" the last number is the year because time and date are already known.
    // Otherwise 20100403 splits into 2010, 4 and 3, while 2230 means 22:30 and 9 means 9:00.
    if (st.haveTime && st.haveDate && !st.haveRel) {
      st.year = n;
    } else if (n > 10000) {
      ++st.haveDate;
      st.day = n % 100;
      st.month = (n / 100) % 100;
      st.year = n / 10000;
    } else {
      ++st.haveTime;
      if (n < 100) {
        st.hour = n;
        st.minutes = 0;
      } else {
        st.hour = n / 100;
        st.minutes = n % 100;
      }
      st.seconds = 0;
      st.meridian = Mer24;
    }
    return true;
  }

  std::vector<Token> tokens;
  size_t pos = 0;
  State& st;
};

bool IsLeap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Returns the second of the day, or -1 for a value out of range. The remainder by 12 handles noon
// and midnight: 12 am gives 0 and 12 pm gives 43200.
long ToSeconds(long hours, long minutes, long seconds, Meridian meridian) {
  if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return -1;
  switch (meridian) {
    case Mer24:
      if (hours < 0 || hours > 23) return -1;
      return (hours * 60 + minutes) * 60 + seconds;
    case MerAm:
      if (hours < 1 || hours > 12) return -1;
      return ((hours % 12) * 60 + minutes) * 60 + seconds;
    case MerPm:
      if (hours < 1 || hours > 12) return -1;
      return ((hours % 12 + 12) * 60 + minutes) * 60 + seconds;
  }
  return -1;
}

bool IsDst(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  return localtime_r(&tt, &tm) && tm.tm_isdst > 0;
}

// Counts the days since 1970, then adds the zone and the time of day to reach UTC; -1 means an
// invalid date or time. 17 June 1992 12:00 EDT is day 8203, or 708739200 s, plus 18000 for the
// zone and 43200 for noon, less 3600 for daylight time: 708796800, which is 16:00 UTC.
int64_t Convert(long month, long day, long year, long hours, long minutes, long seconds,
                Meridian meridian, DstMode dst, long timezone) {
  if (year < 0) year = -year;
  // Two-digit years from 70 on belong to the 1900s and lower ones to the 2000s: 92 is 1992 and 69
  // is 2069.
  if (year < 70)
    year += 2000;
  else if (year < 100)
    year += 1900;
  // Time is 64-bit here, so years past 2038 are fine; the upper bound keeps four-digit years.
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1) return -1;
  int inMonth = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > inMonth) return -1;
  int64_t julian = day - 1;
  for (int i = 0; i < month - 1; ++i) julian += kDays[i] + (i == 1 && IsLeap(year) ? 1 : 0);
  for (long y = 1970; y < year; ++y) julian += IsLeap(y) ? 366 : 365;
  julian *= 86400;
  julian += static_cast<int64_t>(timezone) * 60;
  long tod = ToSeconds(hours, minutes, seconds, meridian);
  if (tod < 0) return -1;
  julian += tod;
  // The zone is a standard offset, so daylight time makes the UTC value an hour earlier.
  if (dst == DstOn || (dst == DstMaybe && IsDst(julian))) julian -= 3600;
  return julian;
}

// Returns the distance between two times, adjusted so that the local hour stays the same across a
// daylight change. If noon plus 86400 s lands on 13:00, the hours 13 and 14 are compared and 3600
// s are taken off.
int64_t DstCorrect(int64_t start, int64_t future) {
  std::tm a{}, b{};
  time_t ts = static_cast<time_t>(start), tf = static_cast<time_t>(future);
  if (!localtime_r(&ts, &a) || !localtime_r(&tf, &b)) return future - start;
  int64_t startDay = (a.tm_hour + 1) % 24;
  int64_t futureDay = (b.tm_hour + 1) % 24;
  return (future - start) + (startDay - futureDay) * 3600;
}

// Returns a shift in seconds, not a time. From a Wednesday (3), Friday (5) is (5 - 3 + 7) % 7 = 2
// days ahead. Ordinal 1 adds nothing, 2 adds a week, and "last", -1, takes a week off, giving -5
// days.
int64_t RelativeDate(int64_t start, long ordinal, long number) {
  time_t ts = static_cast<time_t>(start);
  std::tm tm{};
  if (!localtime_r(&ts, &tm)) return 0;
  int64_t now = start;
  now += 86400 * ((number - tm.tm_wday + 7) % 7);
  now += 7 * 86400 * static_cast<int64_t>(ordinal <= 0 ? ordinal : ordinal - 1);
  return DstCorrect(start, now);
}

int64_t RelativeMonth(int64_t start, long relMonth, long timezone) {
  if (relMonth == 0) return 0;
  time_t ts = static_cast<time_t>(start);
  std::tm tm{};
  if (!localtime_r(&ts, &tm)) return 0;
  // Counting months from year 0 makes the carry into the year plain division. November 2010 plus 3
  // is 24120 + 10 + 3 = 24133, which gives year 2011 and remainder 1, February.
  long month = 12 * (tm.tm_year + 1900L) + tm.tm_mon + relMonth;
  long year = month / 12;
  month = month % 12 + 1;
  int64_t target = Convert(month, tm.tm_mday, year, tm.tm_hour, tm.tm_min, tm.tm_sec, Mer24, DstMaybe, timezone);
  if (target < 0) return 0;
  return DstCorrect(start, target);
}

}  // namespace

// A negative order hands the choice back to the user locale. It applies to dates parsed from then
// on.
void SetLocaleDateOrder(int order) { g_dateOrderOverride.store(order, std::memory_order_relaxed); }

int64_t STime::ParseDate(const std::string& input, int64_t now) {
  // Parsing stops at the first newline or NUL. The length 2 is needed because the NUL would
  // otherwise end the literal.
  std::string text = input.substr(0, input.find_first_of(std::string("\n\0", 2)));
  time_t nowT = static_cast<time_t>(now);
  std::tm local{};
  if (!localtime_r(&nowT, &local)) return -1;

  State st;
  // Today's date is the default, so a time alone means today. The time of day starts at 0, so a
  // date alone means midnight.
  st.year = local.tm_year + 1900;
  st.month = local.tm_mon + 1;
  st.day = local.tm_mday;
  // The standard-time offset; daylight time is decided for the resulting time.
  st.timezone = -(local.tm_gmtoff / 60) + (local.tm_isdst > 0 ? 60 : 0);

  Parser parser(Lex(text), st);
  if (!parser.Run() || st.haveTime > 1 || st.haveZone > 1 || st.haveDate > 1 || st.haveDay > 1) return -1;
  // An empty text passes Run without an item and is turned down here.
  if (!st.haveDate && !st.haveTime && !st.haveDay && !st.haveZone && !st.haveRel) return -1;

  int64_t start;
  if (st.haveDate || st.haveTime || st.haveDay) {
    start = Convert(st.month, st.day, st.year, st.hour, st.minutes, st.seconds, st.meridian, st.dst, st.timezone);
    if (start < 0) return -1;
  } else {
    start = now;
    // With a zone as the sole item, the result goes back to local midnight. Relative items alone,
    // as in "2 hours ago", count from the current second.
    if (!st.haveRel) start -= (local.tm_hour * 60L + local.tm_min) * 60L + local.tm_sec;
  }
  start += st.relSeconds;
  // The order matters: the month shift starts from the time already moved by relSeconds, and the
  // weekday search below from the result of both.
  start += RelativeMonth(start, st.relMonth, st.timezone);
  // A full date wins over a day name, so the "Wed" in "Wed, 17 Jun 1992" has no effect.
  if (st.haveDay && !st.haveDate) start += RelativeDate(start, st.dayOrdinal, st.dayNumber);
  // -1 is reserved for failure, so a valid result of -1 is returned as 0.
  return start == -1 ? 0 : start;
}

}  // namespace Tools
