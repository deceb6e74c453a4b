// Alias addresses, transport addresses and globally unique identifiers of H.225.0.
#include "h323/H323PDU.h"

#include "velklib/NetInterface.h"
#include "velklib/Socket.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>

// Converts H.225.0 addresses and call identifiers between their ASN.1 objects and plain text or
// octets. The alias and transport functions test the choice's tag, and the readers also test that
// the choice holds an object, before they cast it to the type that tag stands for; whatever can't
// be shown comes back as an empty string. The list functions apply the single-address rules to
// each element. Identifier generation is the one part with state: a clock sequence, the last time
// used and the node octets, shared by the whole process under one mutex.
void H323SetAliasAddress(const std::string& text, H225_AliasAddress& alias) {
  alias.SetTag(H225_AliasAddress::e_dialedDigits, AsnDefaultTagClass);
  auto& digits = static_cast<SAsnConstrainedString&>(alias.GetObject());
  digits.SetString(text);
  // The value read back decides the type: "5551234" survives unchanged and stays dialedDigits,
  // while "anna" doesn't and falls through to the h323-ID.
  if (digits.GetValue() == text) return;
  // Characters outside the dialedDigits alphabet: an h323-ID.
  alias.SetTag(H225_AliasAddress::e_h323_ID, AsnDefaultTagClass);
  alias.GetAsBmpString().SetValue(text);
}

// Gives an empty string for anything but an IPv4 ipAddress choice: another tag, a choice without
// its object, or an octet string that isn't four long.
std::string H323TransportAddressText(const H225_TransportAddress& address) {
  if (address.GetTag() != H225_TransportAddress::e_ipAddress || !address.GetObjectPtr()) return {};
  const auto& ip = static_cast<const H225_TransportAddress_ipAddress&>(address.GetObject());
  const auto& octets = ip.ip.GetValue();
  if (octets.size() != 4) return {};
  // Room for the longest result: 3 characters of prefix, 15 of dotted octets, a colon, at most 10
  // digits of a 32-bit port and the terminator make 30.
  char text[40];
  std::snprintf(text, sizeof text, "ip:%u.%u.%u.%u:%u", octets[0], octets[1], octets[2], octets[3],
                ip.port.GetValue());
  return text;
}

void H323SetTransportAddress(H225_TransportAddress& address, const Tools::SInAddr& ip, unsigned port) {
  // The tag has to be set first: the object fetched and cast below is the one that belongs to the
  // chosen alternative.
  address.SetTag(H225_TransportAddress::e_ipAddress, AsnDefaultTagClass);
  auto& ipAddress = static_cast<H225_TransportAddress_ipAddress&>(address.GetObject());
  ipAddress.ip.SetValue({ip.GetByte(0), ip.GetByte(1), ip.GetByte(2), ip.GetByte(3)});
  ipAddress.port.SetValue(port);
}

std::string H323GetAliasAddressString(const H225_AliasAddress& alias) {
  const SAsnObject* value = alias.GetObjectPtr();
  if (!value) return {};
  switch (alias.GetTag()) {
    case H225_AliasAddress::e_dialedDigits:
    case H225_AliasAddress::e_url_ID:
    case H225_AliasAddress::e_email_ID:
      return static_cast<const SAsnConstrainedString*>(value)->GetValue();
    case H225_AliasAddress::e_h323_ID:
      return static_cast<const SAsnBmpString*>(value)->GetAsString();
    case H225_AliasAddress::e_transportID:
      return H323TransportAddressText(*static_cast<const H225_TransportAddress*>(value));
    // A party number is a choice inside the choice, so it needs its own null check. Public and
    // private numbers get a prefix because their digits alone wouldn't tell the two apart.
    case H225_AliasAddress::e_partyNumber: {
      const auto& party = *static_cast<const H225_PartyNumber*>(value);
      const SAsnObject* number = party.GetObjectPtr();
      if (!number) return {};
      switch (party.GetTag()) {
        case H225_PartyNumber::e_e164Number:
          return "PublicParty:" + static_cast<const H225_PublicPartyNumber*>(number)->publicNumberDigits.GetValue();
        case H225_PartyNumber::e_privateNumber:
          return "PrivateParty:" +
                 static_cast<const H225_PrivatePartyNumber*>(number)->privateNumberDigits.GetValue();
        case H225_PartyNumber::e_dataPartyNumber:
        case H225_PartyNumber::e_telexPartyNumber:
        case H225_PartyNumber::e_nationalStandardPartyNumber:
          return static_cast<const SAsnConstrainedString*>(number)->GetValue();
        default:
          return {};
      }
    }
    default:
      return {};
  }
}

// An alias of another type and one of the right type without text both give an empty string, which
// the list function below relies on to skip them.
std::string H323GetAliasAddressStringOfType(const H225_AliasAddress& alias, unsigned type) {
  return alias.GetTag() == type ? H323GetAliasAddressString(alias) : std::string();
}

void H323GetAliasStringsOfType(const H225_ArrayOf_AliasAddress& aliases, unsigned type,
                               std::vector<std::string>& list) {
  // Matches are appended in the order of the aliases; what the caller's list already holds stays.
  for (size_t i = 0; i < aliases.GetSize(); ++i) {
    std::string text = H323GetAliasAddressStringOfType(static_cast<const H225_AliasAddress&>(aliases[i]), type);
    if (!text.empty()) list.push_back(std::move(text));
  }
}

H225_TransportAddress H323FindTransportAddressOfType(const H225_ArrayOf_TransportAddress& addresses, unsigned type) {
  for (size_t i = 0; i < addresses.GetSize(); ++i) {
    const auto& address = static_cast<const H225_TransportAddress&>(addresses[i]);
    // The first match is returned as a copy, so it doesn't depend on the array's lifetime. An
    // entry whose choice has no object is passed over even if its tag fits.
    if (address.GetObjectPtr() && address.GetTag() == type) return address;
  }
  return H225_TransportAddress(0, AsnUniversal);
}

// --- Globally unique identifiers ------------------------------------------------------------------------

namespace {

// Guards the generator's variables below.
std::mutex guidLock;
bool guidStarted = false;
uint16_t clockSequence = 0;
// The highest time used so far; it never goes back, even when the system clock does.
uint64_t lastTime = 0;
bool nodeKnown = false;
unsigned char node[6];

// The hardware address of the last adapter with a real one; the adapter list is read once.
bool FindNode(unsigned char out[6]) {
  Tools::SIPSocket::InterfaceList list;
  if (!Tools::EnumAdaptersSnmp(list)) return false;
  bool found = false;
  for (const auto& entry : list) {
    const std::string& text = entry->macAddress;
    if (text.empty() || text == "44-45-53-54-00-00") continue;
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x-%x-%x-%x-%x-%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) continue;
    if ((v[0] | v[1] | v[2] | v[3] | v[4] | v[5]) == 0) continue;
    // No break after a match: a later usable adapter overwrites an earlier one. The output is
    // written only once all six parts have been parsed.
    for (int i = 0; i < 6; ++i) out[i] = static_cast<unsigned char>(v[i]);
    found = true;
  }
  return found;
}

}  // namespace

std::vector<unsigned char> H323GenerateGUID() {
  std::vector<unsigned char> id(16);
  // Whole seconds, scaled to ten million units a second. Read before the lock, so a thread can
  // enter with an older time than the last one used; the comparison below treats that like a
  // repeated second.
  const uint64_t t = (uint64_t(std::time(nullptr)) + 12219120000ull) * 10000000ull;
  std::lock_guard<std::mutex> guard(guidLock);
  if (!guidStarted) {
    // Each process starts its sequence somewhere else: phones on one host share the node octets.
    clockSequence = static_cast<uint16_t>(std::random_device()());
    guidStarted = true;
    // Tried once per process, whatever the outcome; a failure leaves the node octets to be drawn
    // for each identifier.
    nodeKnown = FindNode(node);
  }
  // The time has a resolution of a second: identifiers of one second differ in the whole 16 bits of
  // the clock sequence, so a process makes 65,536 a second before one repeats (calls above 30 a
  // second used to share identifiers, and the gatekeeper took one caller for another).
  if (t <= lastTime)
    ++clockSequence;
  else
    lastTime = t;
  // The time goes in lowest octet first, with its top four bits replaced by the version 1. A time
  // of 0x01EF123456789ABC gives the octets bc 9a 78 56, 34 12 and ef 11.
  for (int i = 0; i < 4; ++i) id[size_t(i)] = static_cast<unsigned char>(t >> (8 * i));
  for (int i = 0; i < 3; ++i) id[size_t(4 + i)] = static_cast<unsigned char>(t >> (32 + 8 * i));
  id[7] = static_cast<unsigned char>(((t >> 56) & 0x0F) | 0x10);
  id[8] = static_cast<unsigned char>(clockSequence >> 8);
  id[9] = static_cast<unsigned char>(clockSequence & 0xFF);
  if (nodeKnown) {
    for (int i = 0; i < 6; ++i) id[size_t(10 + i)] = node[i];
  } else {
    id[10] = static_cast<unsigned char>(std::rand() | 0x80);
    for (int i = 11; i < 16; ++i) id[size_t(i)] = static_cast<unsigned char>(std::rand());
  }
  return id;
}

std::vector<unsigned char> H323GetGUIDBytes(const H225_GloballyUniqueID& identifier) { return identifier.GetValue(); }

std::vector<unsigned char> H323GetGUIDBytes(const H225_CallIdentifier& identifier) {
  return identifier.guid.GetValue();
}

std::ostream& H323PrintGUID(std::ostream& out, const std::vector<unsigned char>& octets) {
  // The caller's fill and number format are put back at the end, so printing an identifier doesn't
  // change later output to the same stream.
  const char fill = out.fill('0');
  const std::ios_base::fmtflags flags = out.flags();
  out << std::hex << std::nouppercase;
  for (size_t i = 0; i < octets.size(); ++i) {
    // The width holds for one output only and is set for each octet; the cast makes the octet
    // print as a number instead of a character. Sixteen octets come out in groups of 8-4-4-4-12
    // digits.
    out << std::setw(2) << unsigned(octets[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) out << '-';
  }
  out.flags(flags);
  out.fill(fill);
  return out;
}

std::string H323GUIDToString(const std::vector<unsigned char>& octets) {
  std::ostringstream out;
  H323PrintGUID(out, octets);
  return out.str();
}
