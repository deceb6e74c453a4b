// A stand-in for the vendor's least-cost-routing library, for tests and benchmarks only. It exports the
// ten functions over a rate file of our own, "trilcrll.dat" in the folder given to TRIUSLCRinit, and
// comes in variants chosen by one compile flag each (see CMakeLists.txt).
//
// Rate file, one record per line, fields separated by '|'; '#' starts a comment line:
//   id|prefix|provider|rate name|registration|used|fax|price|first interval|next interval|price type|
//     info text|description
//   answer|number prefix|code     GetBestProvider answers `code` for numbers that begin with the prefix
//   refuse|rate id|code           UseProvider answers `code` for the rate
// GetBestProvider ranks the rates in use by price (file order on equal prices), takes the one at
// `order` (1 for order 0 or 1), and writes its prefix followed by the number back into the buffer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lcrapi/TriLcrApi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Rate {
  int id = 0;
  std::string prefix, provider, rateName;
  int registration = 0, used = 0, fax = 0;
  double price = 0, first = 0, next = 0;
  int priceType = 0;
  std::string infoText, description;
};

struct Answer {
  std::string prefix;
  int code = 0;
};

struct State {
  std::mutex m;
  std::vector<Rate> rates;
  std::vector<Answer> answers;
  std::map<int, int> refusals;
  std::map<int, int> used;
  size_t providerPos = 0;
  size_t infoPos = 0;
  // What the probe variant reports.
  std::map<std::string, int> calls;
  std::map<std::string, std::string> inputs;
};

// A static object, not a leaked one: the library is unloaded and loaded again on every reload.
State& S() {
  static State state;
  return state;
}

void Count(const char* function) { ++S().calls[function]; }

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '|')) out.push_back(field);
  if (!line.empty() && line.back() == '|') out.emplace_back();
  return out;
}

int Int(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }
double Real(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

void Load(const std::string& path) {
  State& s = S();
  s.rates.clear();
  s.answers.clear();
  s.refusals.clear();
  s.used.clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = Split(line);
    if (f.size() == 3 && f[0] == "answer") {
      s.answers.push_back({f[1], Int(f[2])});
      continue;
    }
    if (f.size() == 3 && f[0] == "refuse") {
      s.refusals[Int(f[1])] = Int(f[2]);
      continue;
    }
    if (f.size() < 13) continue;
    Rate r;
    r.id = Int(f[0]);
    r.prefix = f[1];
    r.provider = f[2];
    r.rateName = f[3];
    r.registration = Int(f[4]);
    r.used = Int(f[5]);
    r.fax = Int(f[6]);
    r.price = Real(f[7]);
    r.first = Real(f[8]);
    r.next = Real(f[9]);
    r.priceType = Int(f[10]);
    r.infoText = f[11];
    r.description = f[12];
    s.used[r.id] = r.used;
    s.rates.push_back(r);
  }
}

// Into a zeroed record: a text as long as its field leaves no terminator, as the vendor's does.
void Put(char* field, size_t size, const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

int FillProvider(size_t pos, LcrProviderRecord* record) {
  State& s = S();
  if (!record || pos >= s.rates.size()) return 1;
  const Rate& r = s.rates[pos];
  std::memset(record, 0, sizeof *record);
  Put(record->providerName, sizeof record->providerName, r.provider);
  record->providerNumber = 100 + static_cast<int32_t>(pos);
  Put(record->rateName, sizeof record->rateName, r.rateName);
  record->rateId = r.id;
#ifdef FAKE_LCR_DUPIDS
  // The last record repeats the first record's rate id.
  if (pos + 1 == s.rates.size() && pos > 0) record->rateId = s.rates[0].id;
#endif
  Put(record->description, sizeof record->description, r.description);
  record->registrationRequired = r.registration;
  Put(record->prefix, sizeof record->prefix, r.prefix);
  record->used = r.used;
  return 0;
}

int FillInfo(size_t pos, LcrProviderInfoRecord* record) {
  State& s = S();
  size_t end = s.rates.size();
#ifdef FAKE_LCR_SHORTINFO
  // The info list ends one record before the provider list.
  if (end > 0) --end;
#endif
  if (!record || pos >= end) return 1;
  const Rate& r = s.rates[pos];
  std::memset(record, 0, sizeof *record);
  record->infoValue1 = r.price;
  record->infoValue2 = r.first;
  record->infoValue3 = r.next;
  record->infoValue4 = 0;
  record->infoFlag1 = r.used;
  record->infoFlag2 = r.registration;
  record->infoNumber = r.id;
  Put(record->infoText, sizeof record->infoText, r.infoText);
  record->faxCapable = r.fax;
  return 0;
}

const Rate* FindRate(int id) {
  for (const Rate& r : S().rates)
    if (r.id == id) return &r;
  return nullptr;
}

bool KnownPrefix(const std::string& prefix) {
  for (const Rate& r : S().rates)
    if (r.prefix == prefix) return true;
  return false;
}

}  // namespace

FAKE_EXPORT int TRIUSLCRinit(const char* folder) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRinit");
  Load(std::string(folder ? folder : "") + LcrApi::DataFile);
#ifdef FAKE_LCR_INIT7
  return -7;
#else
  return 0;
#endif
}

FAKE_EXPORT int TRIUSLCRSetLocation(const char* areaCode, const char* countryCode, const char* internationalPrefix) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRSetLocation");
  S().inputs["area"] = areaCode ? areaCode : "";
  S().inputs["country"] = countryCode ? countryCode : "";
  S().inputs["international"] = internationalPrefix ? internationalPrefix : "";
  return areaCode && *areaCode ? 0 : -3;
}

FAKE_EXPORT int TRIUSLCRSetPreselection(const char* prefix) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRSetPreselection");
  const std::string p = prefix ? prefix : "";
  S().inputs["preselection"] = p;
  return KnownPrefix(p) ? 0 : -4;
}

FAKE_EXPORT int TRIUSLCRGetBestProvider(char* number, const char* date, const char* time, int duration, int order,
                                        double* price, int* priceType) {
  std::lock_guard<std::mutex> g(S().m);
  State& s = S();
  Count("TRIUSLCRGetBestProvider");
  const std::string n(number, strnlen(number, LcrApi::NumberBufferSize));
  s.inputs["number"] = n;
  s.inputs["date"] = date ? date : "";
  s.inputs["time"] = time ? time : "";
  s.inputs["duration"] = std::to_string(duration);
  s.inputs["order"] = std::to_string(order);
  for (const Answer& a : s.answers)
    if (n.compare(0, a.prefix.size(), a.prefix) == 0) return a.code;
  std::vector<const Rate*> ranked;
  for (const Rate& r : s.rates)
    if (s.used[r.id]) ranked.push_back(&r);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Rate* a, const Rate* b) { return a->price < b->price; });
  const size_t index = order <= 1 ? 0 : static_cast<size_t>(order - 1);
  if (index >= ranked.size()) return 0;
  const Rate& chosen = *ranked[index];
  const std::string dial = chosen.prefix + n;
#ifdef FAKE_LCR_UNTERMINATED
  // Fills the whole buffer and writes no terminator.
  std::memset(number, '9', LcrApi::NumberBufferSize);
  std::memcpy(number, dial.data(), std::min(dial.size(), LcrApi::NumberBufferSize));
#else
  const size_t length = std::min(dial.size(), LcrApi::NumberBufferSize - 1);
  std::memcpy(number, dial.data(), length);
  number[length] = '\0';
#endif
  if (price) *price = chosen.price;
  if (priceType) *priceType = chosen.priceType;
  return chosen.id;
}

FAKE_EXPORT int TRIUSLCRGetFirstProvider(LcrProviderRecord* record) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRGetFirstProvider");
  S().providerPos = 0;
  return FillProvider(S().providerPos, record);
}

FAKE_EXPORT int TRIUSLCRGetNextProvider(LcrProviderRecord* record) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRGetNextProvider");
  return FillProvider(++S().providerPos, record);
}

FAKE_EXPORT int TRIUSLCRGetFirstProviderInfo(LcrProviderInfoRecord* record) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRGetFirstProviderInfo");
  S().infoPos = 0;
  return FillInfo(S().infoPos, record);
}

FAKE_EXPORT int TRIUSLCRGetNextProviderInfo(LcrProviderInfoRecord* record) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRGetNextProviderInfo");
  return FillInfo(++S().infoPos, record);
}

#ifndef FAKE_LCR_NOPRICE
FAKE_EXPORT double TRIUSLCRGetProviderPrice(int rateId, const char* number, const char* date, const char* time,
                                            int duration, int reserved, double* firstInterval,
                                            double* followingInterval, double* intervalPrice, double* delta,
                                            int* priceType) {
  std::lock_guard<std::mutex> g(S().m);
  State& s = S();
  Count("TRIUSLCRGetProviderPrice");
  s.inputs["price number"] = number ? number : "";
  s.inputs["price rate"] = std::to_string(rateId);
  s.inputs["price duration"] = std::to_string(duration);
  s.inputs["price reserved"] = std::to_string(reserved);
  (void)date;
  (void)time;
  const Rate* r = FindRate(rateId);
  if (!r) return -18.0;
  if (firstInterval) *firstInterval = r->first;
  if (followingInterval) *followingInterval = r->next;
  if (intervalPrice) *intervalPrice = r->price * r->next / 60.0;
  if (delta) *delta = 0.0;
  if (priceType) *priceType = r->priceType;
#ifdef FAKE_LCR_PRICE1000
  return 1000.0;
#else
  return r->price;
#endif
}
#endif

FAKE_EXPORT int TRIUSLCRUseProvider(int rateId, int use) {
  std::lock_guard<std::mutex> g(S().m);
  Count("TRIUSLCRUseProvider");
  if (!FindRate(rateId)) return -18;
  if (auto it = S().refusals.find(rateId); it != S().refusals.end()) return it->second;
  S().used[rateId] = use;
  return 0;
}

#ifdef FAKE_LCR_PROBE
// What the tests read back: how often a function was called since the process loaded the library,
// and the last text each input received.
FAKE_EXPORT int FakeLcrCallCount(const char* function) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().calls.find(function ? function : "");
  return it == S().calls.end() ? 0 : it->second;
}

FAKE_EXPORT int FakeLcrLastInput(const char* what, char* out, int size) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().inputs.find(what ? what : "");
  if (it == S().inputs.end() || !out || size <= 0) return -1;
  std::snprintf(out, static_cast<size_t>(size), "%s", it->second.c_str());
  return 0;
}

FAKE_EXPORT int FakeLcrUsed(int rateId) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().used.find(rateId);
  return it == S().used.end() ? -1 : it->second;
}

FAKE_EXPORT void FakeLcrResetCounts() {
  std::lock_guard<std::mutex> g(S().m);
  S().calls.clear();
  S().inputs.clear();
}
#endif
