// Date and time functions.
#include <cmath>

#include "BuiltinHelpers.h"
#include "DateMath.h"
#include "Text.h"
#include "vbscript/Locale.h"

namespace Vbs::BuiltinImpl {

namespace {

using DateMath::SDateParts;

SVariant CheckedDate(double date) {
  if (!DateMath::InRange(date)) Raise(kErrInvalidCall);
  return SVariant::Date(date);
}

// A Date argument; `isNull` set for Null (the part functions return Null then).
double DateArg(const Args& a, size_t i, SRuntimeContext& ctx, bool* isNull = nullptr) {
  SVariant v = Arg(a, i, ctx);
  if (v.IsNull()) {
    if (!isNull) Raise(kErrInvalidNull);
    *isNull = true;
    return 0;
  }
  return ToDate(v, ctx);
}

int FirstDayArg(const Args& a, size_t i, SRuntimeContext& ctx) {
  int32_t d = OptLong(a, i, 1, ctx);
  if (d < 0 || d > 7) Raise(kErrInvalidCall);
  return d == 0 ? ctx.Locale().firstDayOfWeek : d;
}

int FirstWeekArg(const Args& a, size_t i, SRuntimeContext& ctx) {
  int32_t w = OptLong(a, i, 1, ctx);
  if (w < 0 || w > 3) Raise(kErrInvalidCall);
  return w == 0 ? 1 : w;
}

// Weekday 1..7 counted from `firstDay`.
int RelativeWeekday(int weekday, int firstDay) { return (weekday - firstDay + 7) % 7 + 1; }

enum class EInterval { Year, Quarter, Month, DayOfYear, Day, Weekday, Week, Hour, Minute, Second };

EInterval IntervalArg(const Args& a, size_t i, SRuntimeContext& ctx) {
  SVariant v = Arg(a, i, ctx);
  if (v.IsNull()) Raise(kErrInvalidNull);
  std::wstring s = Text::Lower(ToString(v, ctx));
  if (s == L"yyyy") return EInterval::Year;
  if (s == L"q") return EInterval::Quarter;
  if (s == L"m") return EInterval::Month;
  if (s == L"y") return EInterval::DayOfYear;
  if (s == L"d") return EInterval::Day;
  if (s == L"w") return EInterval::Weekday;
  if (s == L"ww") return EInterval::Week;
  if (s == L"h") return EInterval::Hour;
  if (s == L"n") return EInterval::Minute;
  if (s == L"s") return EInterval::Second;
  Raise(kErrInvalidCall);
}

double DayPart(double date) { return std::trunc(date); }
double TimeOfDay(double date) { return std::fabs(date - std::trunc(date)); }

// Week of the year for DatePart("ww").
int WeekOfYear(const SDateParts& p, double date, int firstDay, int firstWeek) {
  int64_t dayNumber = static_cast<int64_t>(std::floor(DateMath::ToLinear(date)));
  auto weekStart = [&](int64_t day) {
    int wd = static_cast<int>(((day + 6) % 7 + 7) % 7) + 1;  // 1 Sunday
    return day - (RelativeWeekday(wd, firstDay) - 1);
  };
  auto firstWeekStart = [&](int year) {
    int64_t jan1 = DateMath::DaysFromCivil(year, 1, 1);
    int64_t start = weekStart(jan1);
    int64_t daysInFirst = 7 - (jan1 - start);
    if (firstWeek == 2 && daysInFirst < 4) start += 7;  // first week with four days
    if (firstWeek == 3 && start != jan1) start += 7;    // first full week
    return start;
  };
  int64_t start = firstWeekStart(p.year);
  if (dayNumber < start) start = firstWeekStart(p.year - 1);
  return static_cast<int>((weekStart(dayNumber) - start) / 7) + 1;
}

SVariant DateFn(Args&, SRuntimeContext& ctx) { return SVariant::Date(DayPart(ctx.Now())); }
SVariant TimeFn(Args&, SRuntimeContext& ctx) {
  double now = ctx.Now();
  SDateParts p = DateMath::Split(now);
  return SVariant::Date(DateMath::TimeSerial(p.hour, p.minute, p.second));
}
SVariant NowFn(Args&, SRuntimeContext& ctx) {
  double now = ctx.Now();
  SDateParts p = DateMath::Split(now);
  return SVariant::Date(DateMath::Combine(DateMath::Serial(p.year, p.month, p.day),
                                          (p.hour * 3600 + p.minute * 60 + p.second) / 86400.0));
}

SVariant DateAdd(Args& a, SRuntimeContext& ctx) {
  EInterval interval = IntervalArg(a, 0, ctx);
  SVariant n = Arg(a, 1, ctx);
  bool isNull = false;
  double date = DateArg(a, 2, ctx, &isNull);
  if (n.IsNull()) Raise(kErrInvalidNull);
  if (isNull) return SVariant::Null();
  double count = std::trunc(ToDouble(n, ctx));
  if (std::fabs(count) > 1e10) Raise(kErrInvalidCall);
  int64_t k = static_cast<int64_t>(count);
  SDateParts p = DateMath::Split(date);
  double time = TimeOfDay(date);
  auto addMonths = [&](int64_t months) {
    int64_t total = p.year * 12LL + (p.month - 1) + months;
    int64_t year = total >= 0 ? total / 12 : -((11 - total) / 12);
    int month = static_cast<int>(total - year * 12) + 1;
    if (year < 100 || year > 9999) Raise(kErrInvalidCall);
    int last = static_cast<int>(DateMath::DaysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
                                DateMath::DaysFromCivil(year, month, 1));
    int day = p.day > last ? last : p.day;
    return CheckedDate(DateMath::Combine(DateMath::Serial(year, month, day), time));
  };
  double linear = DateMath::ToLinear(date);
  switch (interval) {
    case EInterval::Year: return addMonths(k * 12);
    case EInterval::Quarter: return addMonths(k * 3);
    case EInterval::Month: return addMonths(k);
    case EInterval::DayOfYear:
    case EInterval::Day:
    case EInterval::Weekday:
      return CheckedDate(DateMath::FromLinear(linear + static_cast<double>(k)));
    case EInterval::Week: return CheckedDate(DateMath::FromLinear(linear + 7.0 * static_cast<double>(k)));
    case EInterval::Hour: return CheckedDate(DateMath::FromLinear(linear + static_cast<double>(k) / 24.0));
    case EInterval::Minute: return CheckedDate(DateMath::FromLinear(linear + static_cast<double>(k) / 1440.0));
    case EInterval::Second: return CheckedDate(DateMath::FromLinear(linear + static_cast<double>(k) / 86400.0));
  }
  Raise(kErrInvalidCall);
}

SVariant DateDiff(Args& a, SRuntimeContext& ctx) {
  EInterval interval = IntervalArg(a, 0, ctx);
  bool n1 = false, n2 = false;
  double d1 = DateArg(a, 1, ctx, &n1);
  double d2 = DateArg(a, 2, ctx, &n2);
  int firstDay = FirstDayArg(a, 3, ctx);
  FirstWeekArg(a, 4, ctx);
  if (n1 || n2) return SVariant::Null();
  SDateParts p1 = DateMath::Split(d1), p2 = DateMath::Split(d2);
  double l1 = DateMath::ToLinear(d1), l2 = DateMath::ToLinear(d2);
  auto seconds = [](double l) { return static_cast<int64_t>(std::llround(l * 86400.0)); };
  int64_t r = 0;
  switch (interval) {
    case EInterval::Year: r = p2.year - p1.year; break;
    case EInterval::Quarter: r = (p2.year * 4LL + (p2.month - 1) / 3) - (p1.year * 4LL + (p1.month - 1) / 3); break;
    case EInterval::Month: r = (p2.year * 12LL + p2.month) - (p1.year * 12LL + p1.month); break;
    case EInterval::DayOfYear:
    case EInterval::Day:
      r = static_cast<int64_t>(std::floor(l2)) - static_cast<int64_t>(std::floor(l1));
      break;
    case EInterval::Weekday: {
      int64_t days = static_cast<int64_t>(std::floor(l2)) - static_cast<int64_t>(std::floor(l1));
      r = days / 7;
      break;
    }
    case EInterval::Week: {
      // The number of week starts (the first day of week) after d1 up to and including d2.
      auto weekIndex = [&](double l) {
        int64_t day = static_cast<int64_t>(std::floor(l));
        int64_t shifted = day + 6 - (firstDay - 1);  // 0 on a week's first day modulo 7
        return shifted >= 0 ? shifted / 7 : -((6 - shifted) / 7);
      };
      r = weekIndex(l2) - weekIndex(l1);
      break;
    }
    case EInterval::Hour: r = seconds(l2) / 3600 - seconds(l1) / 3600; break;
    case EInterval::Minute: r = seconds(l2) / 60 - seconds(l1) / 60; break;
    case EInterval::Second: r = seconds(l2) - seconds(l1); break;
  }
  if (r >= INT32_MIN && r <= INT32_MAX) return SVariant::Long(static_cast<int32_t>(r));
  return SVariant::Double(static_cast<double>(r));
}

SVariant DatePart(Args& a, SRuntimeContext& ctx) {
  EInterval interval = IntervalArg(a, 0, ctx);
  bool isNull = false;
  double date = DateArg(a, 1, ctx, &isNull);
  int firstDay = FirstDayArg(a, 2, ctx);
  int firstWeek = FirstWeekArg(a, 3, ctx);
  if (isNull) return SVariant::Null();
  SDateParts p = DateMath::Split(date);
  int r = 0;
  switch (interval) {
    case EInterval::Year: r = p.year; break;
    case EInterval::Quarter: r = (p.month - 1) / 3 + 1; break;
    case EInterval::Month: r = p.month; break;
    case EInterval::DayOfYear:
      r = static_cast<int>(DateMath::DaysFromCivil(p.year, p.month, p.day) - DateMath::DaysFromCivil(p.year, 1, 1)) + 1;
      break;
    case EInterval::Day: r = p.day; break;
    case EInterval::Weekday: r = RelativeWeekday(p.weekday, firstDay); break;
    case EInterval::Week: r = WeekOfYear(p, date, firstDay, firstWeek); break;
    case EInterval::Hour: r = p.hour; break;
    case EInterval::Minute: r = p.minute; break;
    case EInterval::Second: r = p.second; break;
  }
  return SVariant::Integer(static_cast<int16_t>(r));
}

int64_t WholeArg(const Args& a, size_t i, SRuntimeContext& ctx) {
  SVariant v = Arg(a, i, ctx);
  if (v.IsNull()) Raise(kErrInvalidNull);
  return ToLong(v, ctx);
}

SVariant DateSerial(Args& a, SRuntimeContext& ctx) {
  int64_t year = WholeArg(a, 0, ctx), month = WholeArg(a, 1, ctx), day = WholeArg(a, 2, ctx);
  if (year >= 0 && year < 100) year = DateMath::ExpandYear(static_cast<int>(year));
  if (year < -10000 || year > 20000 || std::llabs(month) > 1000000 || std::llabs(day) > 10000000) Raise(kErrInvalidCall);
  return CheckedDate(DateMath::Serial(year, month, day));
}

SVariant TimeSerial(Args& a, SRuntimeContext& ctx) {
  int64_t h = WholeArg(a, 0, ctx), m = WholeArg(a, 1, ctx), s = WholeArg(a, 2, ctx);
  return CheckedDate(DateMath::TimeSerial(h, m, s));
}

SVariant DateValue(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  double date = DateArg(a, 0, ctx, &isNull);
  if (isNull) return SVariant::Null();
  return SVariant::Date(DayPart(date));
}

SVariant TimeValue(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  double date = DateArg(a, 0, ctx, &isNull);
  if (isNull) return SVariant::Null();
  SDateParts p = DateMath::Split(date);
  return SVariant::Date(DateMath::TimeSerial(p.hour, p.minute, p.second));
}

template <int SDateParts::*Field>
SVariant PartFn(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  double date = DateArg(a, 0, ctx, &isNull);
  if (isNull) return SVariant::Null();
  return SVariant::Integer(static_cast<int16_t>(DateMath::Split(date).*Field));
}

SVariant Weekday(Args& a, SRuntimeContext& ctx) {
  bool isNull = false;
  double date = DateArg(a, 0, ctx, &isNull);
  int firstDay = FirstDayArg(a, 1, ctx);
  if (isNull) return SVariant::Null();
  return SVariant::Integer(static_cast<int16_t>(RelativeWeekday(DateMath::Split(date).weekday, firstDay)));
}

SVariant WeekdayName(Args& a, SRuntimeContext& ctx) {
  int32_t n = ToLong(Arg(a, 0, ctx), ctx);
  bool abbrev = HasArgument(a, 1) && ToBoolean(Arg(a, 1, ctx), ctx);
  int firstDay = FirstDayArg(a, 2, ctx);
  if (n < 1 || n > 7) Raise(kErrInvalidCall);
  int day = (n - 1 + firstDay - 1) % 7;
  const SLocale& l = ctx.Locale();
  return SVariant(abbrev ? l.dayAbbrev[day] : l.dayNames[day]);
}

SVariant MonthName(Args& a, SRuntimeContext& ctx) {
  int32_t n = ToLong(Arg(a, 0, ctx), ctx);
  bool abbrev = HasArgument(a, 1) && ToBoolean(Arg(a, 1, ctx), ctx);
  if (n < 1 || n > 12) Raise(kErrInvalidCall);
  const SLocale& l = ctx.Locale();
  return SVariant(abbrev ? l.monthAbbrev[n - 1] : l.monthNames[n - 1]);
}

}  // namespace

void AddDateFunctions(std::vector<SBuiltin>& t) {
  t.insert(t.end(), {
                        {L"Date", 0, 0, DateFn},
                        {L"Time", 0, 0, TimeFn},
                        {L"Now", 0, 0, NowFn},
                        {L"DateAdd", 3, 3, DateAdd},
                        {L"DateDiff", 3, 5, DateDiff},
                        {L"DatePart", 2, 4, DatePart},
                        {L"DateSerial", 3, 3, DateSerial},
                        {L"TimeSerial", 3, 3, TimeSerial},
                        {L"DateValue", 1, 1, DateValue},
                        {L"TimeValue", 1, 1, TimeValue},
                        {L"Year", 1, 1, PartFn<&SDateParts::year>},
                        {L"Month", 1, 1, PartFn<&SDateParts::month>},
                        {L"Day", 1, 1, PartFn<&SDateParts::day>},
                        {L"Hour", 1, 1, PartFn<&SDateParts::hour>},
                        {L"Minute", 1, 1, PartFn<&SDateParts::minute>},
                        {L"Second", 1, 1, PartFn<&SDateParts::second>},
                        {L"Weekday", 1, 2, Weekday},
                        {L"WeekdayName", 1, 3, WeekdayName},
                        {L"MonthName", 1, 2, MonthName},
                    });
}

}  // namespace Vbs::BuiltinImpl
