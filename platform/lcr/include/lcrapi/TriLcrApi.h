// The interface of the other vendor's least-cost-routing library "trilcrll.dll" (on Linux
// "trilcrll.so" beside the program): the ten C functions the server binds by name and the two records
// the library fills. Only the layout and the calling contract are fixed here; the library and its rate
// data file "trilcrll.dat" belong to the vendor.
//
// Texts are narrow, zero-terminated; numbers are 32-bit, prices and intervals doubles. Dates are
// "ddMMyyyy", times "hhmmss" (local time, 24-hour clock).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The library packs its records to four bytes: the doubles of the info record sit at offsets that
// natural alignment would not give the record's size.
#pragma pack(push, 4)

// One provider (tariff) as the provider list gives it.
struct LcrProviderRecord {
  char providerName[32];         // zero-terminated; at most 30 characters are meaningful
  int32_t providerNumber;
  char rateName[32];             // at most 30 characters
  int32_t rateId;
  char description[1024];        // may fill the field without a terminator
  int32_t registrationRequired;  // non-zero: the provider needs a registration before use
  char prefix[12];               // call-by-call prefix, at most 11 characters
  int32_t used;                  // non-zero: the library considers the rate
};

// The info record that belongs to the provider record of the same list position.
struct LcrProviderInfoRecord {
  double infoValue1;
  double infoValue2;
  double infoValue3;
  double infoValue4;
  int32_t infoFlag1;
  int32_t infoFlag2;
  int32_t infoNumber;
  char infoText[52];             // at most 50 characters
  int32_t faxCapable;            // non-zero: the provider carries fax calls
};

#pragma pack(pop)

// Initialises the library from its folder (the data file is looked for there); 0 on success, else a
// library error code (negative). Nothing else may be called when it fails.
int TRIUSLCRinit(const char* folder);
// The caller's location for the queries that follow; each text at most 10 characters.
int TRIUSLCRSetLocation(const char* areaCode, const char* countryCode, const char* internationalPrefix);
// The provider the line reaches without a prefix.
int TRIUSLCRSetPreselection(const char* prefix);
// The provider ranked `order` for the number. `number` is a 40-byte buffer, in and out: on success it
// holds the number to dial. Answers the chosen rate id (> 0), 0 for no result, or an error code (< 0);
// price is per minute in the currency, price type 0 per minute, other per call.
int TRIUSLCRGetBestProvider(char* number, const char* date, const char* time, int duration, int order,
                            double* price, int* priceType);
// The provider list and the info list that runs parallel to it: 0 when a record was filled.
int TRIUSLCRGetFirstProvider(LcrProviderRecord* record);
int TRIUSLCRGetNextProvider(LcrProviderRecord* record);
int TRIUSLCRGetFirstProviderInfo(LcrProviderInfoRecord* record);
int TRIUSLCRGetNextProviderInfo(LcrProviderInfoRecord* record);
// The price per minute of a call over the rate (>= 0), or a library error code (< 0); the intervals
// are in seconds. `reserved` is always 0.
double TRIUSLCRGetProviderPrice(int rateId, const char* number, const char* date, const char* time, int duration,
                                int reserved, double* firstInterval, double* followingInterval,
                                double* intervalPrice, double* delta, int* priceType);
// Whether the library considers the rate from now on (use 1) or not (0); 0 or an error code.
int TRIUSLCRUseProvider(int rateId, int use);

}  // extern "C"

static_assert(sizeof(LcrProviderRecord) == 1116);
static_assert(offsetof(LcrProviderRecord, providerName) == 0);
static_assert(offsetof(LcrProviderRecord, providerNumber) == 32);
static_assert(offsetof(LcrProviderRecord, rateName) == 36);
static_assert(offsetof(LcrProviderRecord, rateId) == 68);
static_assert(offsetof(LcrProviderRecord, description) == 72);
static_assert(offsetof(LcrProviderRecord, registrationRequired) == 1096);
static_assert(offsetof(LcrProviderRecord, prefix) == 1100);
static_assert(offsetof(LcrProviderRecord, used) == 1112);

static_assert(sizeof(LcrProviderInfoRecord) == 100);
static_assert(offsetof(LcrProviderInfoRecord, infoValue1) == 0);
static_assert(offsetof(LcrProviderInfoRecord, infoValue2) == 8);
static_assert(offsetof(LcrProviderInfoRecord, infoValue3) == 16);
static_assert(offsetof(LcrProviderInfoRecord, infoValue4) == 24);
static_assert(offsetof(LcrProviderInfoRecord, infoFlag1) == 32);
static_assert(offsetof(LcrProviderInfoRecord, infoFlag2) == 36);
static_assert(offsetof(LcrProviderInfoRecord, infoNumber) == 40);
static_assert(offsetof(LcrProviderInfoRecord, infoText) == 44);
static_assert(offsetof(LcrProviderInfoRecord, faxCapable) == 96);

namespace LcrApi {

// The library's file and its rate data file, as the server names them.
inline constexpr char LibraryFile[] = "trilcrll.dll";
inline constexpr char DataFile[] = "trilcrll.dat";

// The size of the number buffer of TRIUSLCRGetBestProvider: 39 characters and the terminator.
inline constexpr size_t NumberBufferSize = 40;

// How many characters of each library text the server takes.
inline constexpr size_t ProviderNameChars = 30;
inline constexpr size_t RateNameChars = 30;
inline constexpr size_t DescriptionChars = 1024;
inline constexpr size_t PrefixChars = 11;
inline constexpr size_t InfoTextChars = 50;
// Location texts handed to TRIUSLCRSetLocation.
inline constexpr size_t LocationChars = 10;

}  // namespace LcrApi
