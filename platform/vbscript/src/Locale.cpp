#include "vbscript/Locale.h"

#include <cwctype>
#include <iterator>

namespace Vbs {

namespace {

#define VBS_EN_DAYS {L"Sunday", L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday"}
#define VBS_EN_DAYS3 {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"}
#define VBS_EN_MONTHS                                                                                  \
  {L"January", L"February", L"March", L"April", L"May", L"June", L"July", L"August", L"September", \
   L"October", L"November", L"December"}
#define VBS_EN_MONTHS3 \
  {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun", L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"}
#define VBS_DE_DAYS \
  {L"Sonntag", L"Montag", L"Dienstag", L"Mittwoch", L"Donnerstag", L"Freitag", L"Samstag"}
#define VBS_DE_DAYS2 {L"So", L"Mo", L"Di", L"Mi", L"Do", L"Fr", L"Sa"}
#define VBS_DE_MONTHS                                                                                \
  {L"Januar", L"Februar", L"M\u00e4rz", L"April", L"Mai", L"Juni", L"Juli", L"August", L"September", \
   L"Oktober", L"November", L"Dezember"}
#define VBS_DE_MONTHS3 \
  {L"Jan", L"Feb", L"Mrz", L"Apr", L"Mai", L"Jun", L"Jul", L"Aug", L"Sep", L"Okt", L"Nov", L"Dez"}

const SLocale kLocales[] = {
    {1033, L"en-US", L'.', L',', L"$", 0, 0, 1, L"M/d/yyyy", L"dddd, MMMM d, yyyy", L"h:mm:ss tt", L"h:mm tt",
     L"AM", L"PM", 1, VBS_EN_DAYS, VBS_EN_DAYS3, VBS_EN_MONTHS, VBS_EN_MONTHS3},
    {2057, L"en-GB", L'.', L',', L"\u00a3", 0, 1, 1, L"dd/MM/yyyy", L"dd MMMM yyyy", L"HH:mm:ss", L"HH:mm",
     L"AM", L"PM", 2, VBS_EN_DAYS, VBS_EN_DAYS3, VBS_EN_MONTHS, VBS_EN_MONTHS3},
    {1031, L"de-DE", L',', L'.', L"\u20ac", 3, 8, 1, L"dd.MM.yyyy", L"dddd, d. MMMM yyyy", L"HH:mm:ss", L"HH:mm",
     L"", L"", 2, VBS_DE_DAYS, VBS_DE_DAYS2, VBS_DE_MONTHS, VBS_DE_MONTHS3},
    {3079, L"de-AT", L',', L'.', L"\u20ac", 2, 9, 1, L"dd.MM.yyyy", L"dddd, d. MMMM yyyy", L"HH:mm:ss", L"HH:mm",
     L"", L"", 2, VBS_DE_DAYS, VBS_DE_DAYS2,
     {L"J\u00e4nner", L"Februar", L"M\u00e4rz", L"April", L"Mai", L"Juni", L"Juli", L"August", L"September",
      L"Oktober", L"November", L"Dezember"},
     {L"J\u00e4n", L"Feb", L"M\u00e4r", L"Apr", L"Mai", L"Jun", L"Jul", L"Aug", L"Sep", L"Okt", L"Nov", L"Dez"}},
    {2055, L"de-CH", L'.', L'\'', L"CHF", 2, 2, 1, L"dd.MM.yyyy", L"dddd, d. MMMM yyyy", L"HH:mm:ss", L"HH:mm",
     L"", L"", 2, VBS_DE_DAYS, VBS_DE_DAYS2, VBS_DE_MONTHS, VBS_DE_MONTHS3},
    {1036, L"fr-FR", L',', L'\u00a0', L"\u20ac", 3, 8, 1, L"dd/MM/yyyy", L"dddd d MMMM yyyy", L"HH:mm:ss", L"HH:mm",
     L"", L"", 2, {L"dimanche", L"lundi", L"mardi", L"mercredi", L"jeudi", L"vendredi", L"samedi"},
     {L"dim.", L"lun.", L"mar.", L"mer.", L"jeu.", L"ven.", L"sam."},
     {L"janvier", L"f\u00e9vrier", L"mars", L"avril", L"mai", L"juin", L"juillet", L"ao\u00fbt", L"septembre",
      L"octobre", L"novembre", L"d\u00e9cembre"},
     {L"janv.", L"f\u00e9vr.", L"mars", L"avr.", L"mai", L"juin", L"juil.", L"ao\u00fbt", L"sept.", L"oct.",
      L"nov.", L"d\u00e9c."}},
    {1040, L"it-IT", L',', L'.', L"\u20ac", 2, 9, 1, L"dd/MM/yyyy", L"dddd d MMMM yyyy", L"HH:mm:ss", L"HH:mm",
     L"", L"", 2,
     {L"domenica", L"luned\u00ec", L"marted\u00ec", L"mercoled\u00ec", L"gioved\u00ec", L"venerd\u00ec",
      L"sabato"},
     {L"dom", L"lun", L"mar", L"mer", L"gio", L"ven", L"sab"},
     {L"gennaio", L"febbraio", L"marzo", L"aprile", L"maggio", L"giugno", L"luglio", L"agosto", L"settembre",
      L"ottobre", L"novembre", L"dicembre"},
     {L"gen", L"feb", L"mar", L"apr", L"mag", L"giu", L"lug", L"ago", L"set", L"ott", L"nov", L"dic"}},
    {3082, L"es-ES", L',', L'.', L"\u20ac", 3, 8, 1, L"dd/MM/yyyy", L"dddd, d' de 'MMMM' de 'yyyy", L"H:mm:ss",
     L"H:mm", L"", L"", 2,
     {L"domingo", L"lunes", L"martes", L"mi\u00e9rcoles", L"jueves", L"viernes", L"s\u00e1bado"},
     {L"dom.", L"lun.", L"mar.", L"mi\u00e9.", L"jue.", L"vie.", L"s\u00e1b."},
     {L"enero", L"febrero", L"marzo", L"abril", L"mayo", L"junio", L"julio", L"agosto", L"septiembre",
      L"octubre", L"noviembre", L"diciembre"},
     {L"ene.", L"feb.", L"mar.", L"abr.", L"may.", L"jun.", L"jul.", L"ago.", L"sep.", L"oct.", L"nov.",
      L"dic."}},
    {1043, L"nl-NL", L',', L'.', L"\u20ac", 2, 12, 1, L"d-M-yyyy", L"dddd d MMMM yyyy", L"H:mm:ss", L"H:mm",
     L"", L"", 2, {L"zondag", L"maandag", L"dinsdag", L"woensdag", L"donderdag", L"vrijdag", L"zaterdag"},
     {L"zo", L"ma", L"di", L"wo", L"do", L"vr", L"za"},
     {L"januari", L"februari", L"maart", L"april", L"mei", L"juni", L"juli", L"augustus", L"september",
      L"oktober", L"november", L"december"},
     {L"jan", L"feb", L"mrt", L"apr", L"mei", L"jun", L"jul", L"aug", L"sep", L"okt", L"nov", L"dec"}},
};

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

}  // namespace

const SLocale* FindLocale(uint32_t lcid) {
  for (const SLocale& locale : kLocales)
    if (locale.lcid == lcid) return &locale;
  return nullptr;
}

const SLocale* FindLocale(std::wstring_view tagOrId) {
  if (!tagOrId.empty() && tagOrId.size() <= 9 && tagOrId.find_first_not_of(L"0123456789") == std::wstring_view::npos) {
    uint32_t id = 0;
    for (wchar_t c : tagOrId) id = id * 10 + static_cast<uint32_t>(c - L'0');
    return FindLocale(id);
  }
  for (const SLocale& locale : kLocales) {
    std::wstring_view tag = locale.tag;
    if (EqualsIgnoreCase(tag, tagOrId)) return &locale;
    // "de_DE" as POSIX spells it
    if (tagOrId.size() == tag.size() && tagOrId.size() > 2 && tagOrId[2] == L'_' &&
        EqualsIgnoreCase(tag.substr(0, 2), tagOrId.substr(0, 2)) && EqualsIgnoreCase(tag.substr(3), tagOrId.substr(3)))
      return &locale;
  }
  return nullptr;
}

const SLocale& DefaultLocale() { return kLocales[0]; }

}  // namespace Vbs
