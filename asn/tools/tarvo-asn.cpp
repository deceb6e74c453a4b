// tarvo-asn: looks at ASN.1 encodings from the command line.
//
//   tarvo-asn ber [HEX]   reads one BER element (the hexadecimal argument, or raw octets on standard
//                         input), decodes it into values made for its tags, prints them and then
//                         "reencoded HEX". Exit 0 decoded, 1 refused (one line on standard error:
//                         octet offset and reason), 2 usage.
//   tarvo-asn per TYPE [HEX]
//                         decodes aligned PER octets as the generated class TYPE (H245_..., H225_...,
//                         H235_..., X880_..., H4501_... and the other modules), prints the value and
//                         "reencoded HEX"; exits as ber, and 2 for an unknown TYPE.
//   tarvo-asn aoc encode OP AMOUNT [MULTIPLIER [CURRENCY]]
//                         prints the advice-of-charge facility contents of operation OP in hex; exit 1
//                         when they cannot be built.
//   tarvo-asn aoc decode [HEX]
//                         prints "result=R currency=C amount=A multiplier=M total=T" of facility
//                         contents (outputs start from "", 0, 1, false); exit 0.
#include "asn/AOC.h"
#include "asn/AdviceOfCharge.h"
#include "asn/Asn.h"
#include "asn/H225.h"
#include "asn/H235.h"
#include "asn/H245.h"
#include "asn/H4501.h"
#include "asn/H4502.h"
#include "asn/H4504.h"
#include "asn/H4508.h"
#include "asn/VelkExt.h"
#include "asn/X880.h"
#include "velklib/String.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The usage on `out`: standard error for a wrong call, standard output when asked for.
int Usage(std::ostream& out = std::cerr) {
  out << "usage: tarvo-asn ber [HEX]\n"
               "       tarvo-asn per TYPE [HEX]\n"
               "       tarvo-asn aoc encode OP AMOUNT [MULTIPLIER [CURRENCY]]\n"
               "       tarvo-asn aoc decode [HEX]\n"
               "  Decodes one BER element, or aligned PER octets as the message class TYPE (HEX, or\n"
               "  raw octets on standard input), prints it and the value encoded again.\n"
               "  Exit 0 decoded, 1 refused, 2 usage or unknown TYPE.\n"
               "  aoc encode prints advice-of-charge facility contents in hex (exit 1 when they\n"
               "  cannot be built); aoc decode prints what facility contents deliver.\n";
  return 2;
}

// The generated message class of that name, fresh; null for a name no module has.
SAsnObject* CreateMessageClass(const std::string& name) {
  using Table = const SAsnClassEntry* (*)(size_t&);
  static const Table tables[] = {H245_GetClassTable,  H225_GetClassTable,  H235_GetClassTable,
                                 X880_GetClassTable,  H4501_GetClassTable, H4502_GetClassTable,
                                 H4504_GetClassTable, H4508_GetClassTable, VelkExt_GetClassTable};
  for (Table get : tables) {
    size_t count = 0;
    const SAsnClassEntry* table = get(count);
    const SAsnClassEntry* end = table + count;
    const SAsnClassEntry* at = std::lower_bound(
        table, end, name, [](const SAsnClassEntry& e, const std::string& n) { return n.compare(e.name) > 0; });
    if (at != end && name == at->name) return at->create();
  }
  return nullptr;
}

// Hexadecimal digits, blanks and colons between octets allowed.
bool ParseHex(const std::string& text, std::vector<unsigned char>& out) {
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == '\n') {
      if (high >= 0) return false;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + v));
      high = -1;
    }
  }
  return high < 0;
}

std::string Hex(const std::vector<unsigned char>& octets) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char o : octets) {
    text += digits[o >> 4];
    text += digits[o & 15];
  }
  return text;
}

int Refuse(size_t offset, const std::string& reason) {
  std::cerr << "tarvo-asn: refused at octet " << offset << ": " << reason << "\n";
  return 1;
}

// Prints a decoded value and then "reencoded" with its octets in the same coding.
template <class Stream>
int PrintAndReencode(const SAsnObject& value) {
  std::cout.precision(0);
  value.PrintOn(std::cout);
  std::cout << "\n";
  Stream again;
  value.Encode(again);
  if (!again.CompleteEncoding()) return Refuse(again.GetErrorOffset(), again.GetErrorReason());
  std::cout << "reencoded " << Hex(again) << "\n";
  return 0;
}

int Ber(const std::vector<unsigned char>& octets) {
  if (octets.empty()) return Refuse(0, "no octets");
  SBerStream stream(octets.data(), octets.size());
  std::unique_ptr<SAsnObject> value(stream.DecodeAnyElement());
  if (!value) return Refuse(stream.GetErrorOffset(), stream.GetErrorReason());
  if (stream.GetPosition() < stream.size())
    return Refuse(stream.GetPosition(), std::to_string(stream.size() - stream.GetPosition()) +
                                            " octets after the element");
  return PrintAndReencode<SBerStream>(*value);
}

int Per(std::unique_ptr<SAsnObject> value, const std::vector<unsigned char>& octets) {
  if (octets.empty()) return Refuse(0, "no octets");
  SPerStream stream(octets);
  if (!value->Decode(stream)) return Refuse(stream.GetErrorOffset(), stream.GetErrorReason());
  return PrintAndReencode<SPerStream>(*value);
}

bool ReadInput(int argc, char** argv, int hexArg, std::vector<unsigned char>& octets, int& code) {
  if (argc > hexArg) {
    if (!ParseHex(argv[hexArg], octets)) {
      std::cerr << "tarvo-asn: not hexadecimal octets: " << argv[hexArg] << "\n";
      code = 2;
      return false;
    }
    return true;
  }
  unsigned char buffer[4096];
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) octets.insert(octets.end(), buffer, buffer + n);
  if (n < 0) {
    std::cerr << "tarvo-asn: standard input: " << std::strerror(errno) << "\n";
    code = 1;
    return false;
  }
  return true;
}

bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && errno == 0;
}

int Aoc(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  SAOC codec(0);
  if (what == "encode" && argc >= 5 && argc <= 7) {
    double op = 0, amount = 0, multiplier = 1;
    if (!ParseNumber(argv[3], op) || !ParseNumber(argv[4], amount) ||
        (argc > 5 && !ParseNumber(argv[5], multiplier)) || op != std::trunc(op) || amount != std::trunc(amount) ||
        std::fabs(op) > 2147483647.0 || std::fabs(amount) > 2147483647.0) {
      std::cerr << "tarvo-asn: OP and AMOUNT are whole numbers, MULTIPLIER a number\n";
      return 2;
    }
    const std::wstring currency = argc > 6 ? Tools::ToWideString(argv[6]) : std::wstring();
    std::vector<unsigned char> facility;
    if (!codec.EncodeAOC(facility, int32_t(op), currency, int32_t(amount), multiplier)) {
      std::cerr << "tarvo-asn: no facility contents for operation " << argv[3] << "\n";
      return 1;
    }
    std::cout << Hex(facility) << "\n";
    return 0;
  }
  if (what == "decode" && argc <= 4) {
    std::vector<unsigned char> facility;
    int code = 0;
    if (!ReadInput(argc, argv, 3, facility, code)) return code;
    std::wstring currency;
    int32_t amount = 0;
    double multiplier = 1;
    bool total = false;
    const bool result = codec.DecodeAOC(facility, currency, amount, multiplier, total);
    std::cout << "result=" << (result ? "true" : "false") << " currency=" << Tools::ToNarrowString(currency)
              << " amount=" << amount << " multiplier=" << multiplier << " total=" << (total ? "true" : "false")
              << "\n";
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    Usage(std::cout);
    return 0;
  }
  if (command == "aoc") return Aoc(argc, argv);
  const bool per = command == "per";
  if ((command != "ber" && !per) || (per && argc < 3) || argc > (per ? 4 : 3)) return Usage();
  const int hexArg = per ? 3 : 2;
  std::unique_ptr<SAsnObject> value;
  if (per) {
    value.reset(CreateMessageClass(argv[2]));
    if (!value) {
      std::cerr << "tarvo-asn: no message class " << argv[2] << "\n";
      return 2;
    }
  }
  std::vector<unsigned char> octets;
  int code = 0;
  if (!ReadInput(argc, argv, hexArg, octets, code)) return code;
  return per ? Per(std::move(value), octets) : Ber(octets);
}
