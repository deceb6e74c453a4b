// Addresses between the control layer's address parameters and the H.225.0 forms (alias addresses
// and the fields of a Q.931 party number), and the user part of a SIP URI.
#include "asn/AsnString.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

// The control layer's address types and numbering plans used here.
enum { AddressAbbreviated = 1, AddressEmail = 2, AddressNumber = 3, AddressPrivateHash = 5 };
// MapPartyNumberToAddress writes these same three plan numbers as literals, so a change here has
// to be repeated there.
enum { PlanE164 = 1, PlanNational = 2, PlanPrivate = 3 };

// Makes the alias a partyNumber of the given kind and returns the party inside it. Each SetTag
// selects the alternative that the next GetObject delivers, so tag and cast must stay in this
// order. The caller casts the party's own object to the type that belongs to kind; the reference
// lives only as long as the alias keeps this choice.
H225_PartyNumber& SetPartyNumber(H225_AliasAddress& alias, unsigned kind) {
  alias.SetTag(H225_AliasAddress::e_partyNumber, AsnDefaultTagClass);
  auto& party = static_cast<H225_PartyNumber&>(alias.GetObject());
  party.SetTag(kind, AsnDefaultTagClass);
  return party;
}

void SetPrivateNumber(H225_AliasAddress& alias, unsigned type, const std::string& digits) {
  auto& number =
      static_cast<H225_PrivatePartyNumber&>(SetPartyNumber(alias, H225_PartyNumber::e_privateNumber).GetObject());
  number.privateTypeOfNumber.SetTag(type, AsnDefaultTagClass);
  number.privateNumberDigits.SetString(digits);
}

}  // namespace

// The address type is tested before the numbering plan, so an e-mail address marked with the
// private plan still becomes an email-ID. Whatever no branch claims, an unset plan included, ends
// as an E.164 party number. For example, "200" of type 3 becomes dialedDigits under plan 3 and an
// e164Number under plan 1.
void SH323Endpoint::MapAddressToAlias(const VkTCL::SAddressParams& address, H225_AliasAddress& alias) const {
  const std::string text = Tools::ToNarrowString(address.GetAddress());
  const int type = address.GetAddressType();
  const int plan = address.GetNumPlan();
  if (type == AddressEmail) {
    alias.SetTag(H225_AliasAddress::e_email_ID, AsnDefaultTagClass);
    static_cast<SAsnConstrainedString&>(alias.GetObject()).SetString(text);
  } else if (type == AddressAbbreviated) {
    SetPrivateNumber(alias, H225_PrivateTypeOfNumber::e_abbreviatedNumber, text);
  } else if (type == AddressPrivateHash) {
    // The text goes out whole, with its leading '#': MapAliasToAddress recognises this kind by
    // that character and not by the pISNSpecificNumber tag.
    SetPrivateNumber(alias, H225_PrivateTypeOfNumber::e_pISNSpecificNumber, text);
  } else if (plan == PlanPrivate) {
    // Private numbers travel as plain dialedDigits, which MapAliasToAddress turns back into the
    // private plan, so the plan survives the round trip.
    alias.SetTag(H225_AliasAddress::e_dialedDigits, AsnDefaultTagClass);
    static_cast<SAsnConstrainedString&>(alias.GetObject()).SetString(text);
  } else if (plan == PlanNational) {
    static_cast<SAsnConstrainedString&>(
        SetPartyNumber(alias, H225_PartyNumber::e_nationalStandardPartyNumber).GetObject())
        .SetString(text);
  } else {
    auto& number =
        static_cast<H225_PublicPartyNumber&>(SetPartyNumber(alias, H225_PartyNumber::e_e164Number).GetObject());
    const int numType = address.GetNumType();
    // The control layer's number types 1 to 5 are the alternatives' own numbers.
    const bool known = numType >= int(H225_PublicTypeOfNumber::e_internationalNumber) &&
                       numType <= int(H225_PublicTypeOfNumber::e_abbreviatedNumber);
    // A number type outside that range, such as 0 or 6, is sent as unknown instead of being used
    // as a tag.
    number.publicTypeOfNumber.SetTag(known ? unsigned(numType) : unsigned(H225_PublicTypeOfNumber::e_unknown),
                                     AsnDefaultTagClass);
    number.publicNumberDigits.SetString(text);
  }
}

// The address is changed only when the alias holds a number or an e-mail address. For an alias
// with no alternative chosen, or one of the kinds without a number, it keeps what the caller put
// in, and nothing is returned to tell the cases apart.
void SH323Endpoint::MapAliasToAddress(const H225_AliasAddress& alias, VkTCL::SAddressParams& address) const {
  const SAsnObject* value = alias.GetObjectPtr();
  if (!value) return;
  // Plan 0 means that the alias says nothing about the plan: the address then keeps the one it
  // has. The address type is overwritten each time.
  auto setNumber = [&address](const std::string& digits, int plan, int type) {
    address.SetAddress(Tools::ToWideString(digits));
    if (plan != 0) address.SetNumPlan(plan);
    address.SetAddressType(type);
  };
  switch (alias.GetTag()) {
    case H225_AliasAddress::e_email_ID:
      setNumber(static_cast<const SAsnConstrainedString*>(value)->GetValue(), 0, AddressEmail);
      break;
    case H225_AliasAddress::e_dialedDigits:
      setNumber(static_cast<const SAsnConstrainedString*>(value)->GetValue(), PlanPrivate, AddressNumber);
      break;
    case H225_AliasAddress::e_partyNumber: {
      const auto& party = *static_cast<const H225_PartyNumber*>(value);
      const SAsnObject* number = party.GetObjectPtr();
      if (!number) return;
      switch (party.GetTag()) {
        case H225_PartyNumber::e_e164Number: {
          const auto& e164 = *static_cast<const H225_PublicPartyNumber*>(number);
          setNumber(e164.publicNumberDigits.GetValue(), PlanE164, AddressNumber);
          // The alternative's tag is the control layer's number type, the reverse of the range
          // check in MapAddressToAlias. The other alternatives leave the number type as it was.
          address.SetNumType(static_cast<int>(e164.publicTypeOfNumber.GetTag()));
          break;
        }
        case H225_PartyNumber::e_privateNumber: {
          const auto& priv = *static_cast<const H225_PrivatePartyNumber*>(number);
          const std::string& digits = priv.privateNumberDigits.GetValue();
          // The order of the tests decides: the abbreviated tag wins even over digits that begin
          // with '#'. Thus abbreviated "12" becomes "+12" under the E.164 plan, "#42" becomes a
          // hash address with its plan untouched, and a lone "#" is too short for that and stays
          // an ordinary private number.
          if (priv.privateTypeOfNumber.GetTag() == H225_PrivateTypeOfNumber::e_abbreviatedNumber)
            setNumber("+" + digits, PlanE164, AddressAbbreviated);
          else if (digits.size() >= 2 && digits[0] == '#')
            setNumber(digits, 0, AddressPrivateHash);
          else
            setNumber(digits, PlanPrivate, AddressNumber);
          break;
        }
        case H225_PartyNumber::e_nationalStandardPartyNumber:
          setNumber(static_cast<const SAsnConstrainedString*>(number)->GetValue(), PlanNational, AddressNumber);
          break;
        case H225_PartyNumber::e_dataPartyNumber:
        case H225_PartyNumber::e_telexPartyNumber:
          setNumber(static_cast<const SAsnConstrainedString*>(number)->GetValue(), 0, AddressNumber);
          break;
        default:
          break;
      }
      break;
    }
    default:  // h323-ID, url-ID, transportID, mobileUIM carry no number
      break;
  }
}

void SH323Endpoint::MapPartyNumberToAddress(VkTCL::SAddressParams& address, const std::string& digits, int plan,
                                            int typeBits, int presentation, int screening) const {
  address.SetAddress(Tools::ToWideString(digits));
  // The mask keeps the three type-of-number bits, so an octet's plan or extension bits do no harm:
  // 33 & 0x70 is 32 and gives type 2. Values of 80 and above fall to 0, as does 0 itself.
  switch (typeBits & 0x70) {
    case 16: address.SetNumType(1); break;
    case 32: address.SetNumType(2); break;
    case 48: address.SetNumType(3); break;
    case 64: address.SetNumType(4); break;
    default: address.SetNumType(0); break;
  }
  address.SetNumPlan(plan == 8 ? 2 : plan == 9 ? 3 : 1);
  // For presentation and screening, -1 means that the party number did not carry the field, and
  // the address keeps its indicator. A screening value outside 0 to 2 is stored as 3.
  if (presentation != -1) address.SetPresInd(presentation == 32 ? 1 : presentation == 64 ? 2 : 0);
  if (screening != -1) address.SetScrInd(screening >= 0 && screening <= 2 ? screening : 3);
}

// Sets user only when it returns true. Worked through, "sip:100@host:5060" splits at the colons
// into "sip", "100@host" and "5060"; the second part splits at '@' into "100" and "host", and the
// user is "100".
bool SH323Endpoint::GetUserPartFromSipUri(const std::wstring& uri, std::wstring& user) const {
  static const char* const kName = "SH323Endp::GetUserPartFromSipUri";
  const std::string text = Tools::ToNarrowString(uri);
  // Searching backwards from position 0 tests the prefix alone. The comparison is case-sensitive,
  // so "SIP:" is refused, and so is "sips:".
  if (uri.rfind(L"sip:", 0) != 0) {
    VK_TRACE(Tools::TraceError, SH323TraceModule(), this, 0, kName, "(" << text << ") No valid SIP URI!");
    return false;
  }
  // Empty parts are kept: "sip:@host" has an empty user.
  auto split = [](const std::wstring& whole, wchar_t separator) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (size_t at; (at = whole.find(separator, start)) != std::wstring::npos; start = at + 1)
      parts.push_back(whole.substr(start, at - start));
    parts.push_back(whole.substr(start));
    return parts;
  };
  const std::vector<std::wstring> colonParts = split(uri, L':');
  if (colonParts.size() < 2) {
    VK_TRACE(Tools::TraceError, SH323TraceModule(), this, 0, kName, "(" << text << ") No host part in SIP URI!");
    return false;
  }
  // A URI without a user, such as "sip:host", is legal, hence the lower trace level here than for
  // a malformed one.
  const std::vector<std::wstring> atParts = split(colonParts[1], L'@');
  if (atParts.size() < 2) {
    VK_TRACE(Tools::TraceInfo, SH323TraceModule(), this, 0, kName,
             "(" << text << ") No user info part in SIP URI (no @)!");
    return false;
  }
  user = atParts[0];
  VK_TRACE(Tools::TraceInfo, SH323TraceModule(), this, 0, kName,
           "(" << text << ") User part from SIP URI: '" << Tools::ToNarrowString(user) << "'");
  return true;
}
