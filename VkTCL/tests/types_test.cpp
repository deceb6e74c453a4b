#include "VkTCL/Types.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace VkTCL;

namespace {

TEST(AddressParams, ClassifiesTheFormOfEveryAddress) {
  struct Case {
    const wchar_t* address;
    int type;
  } cases[] = {
      {L"", AddressType::Unknown},          {L"SIP:bob@example.org", AddressType::URI},
      {L"sip:alice@host", AddressType::URI}, {L"+4930123", AddressType::Canonical},
      {L"##7", AddressType::Special},       {L"#12#", AddressType::Special},
      {L"#", AddressType::E164},            {L"*21", AddressType::E164},
      {L"0711", AddressType::E164},         {L"#12", AddressType::E164},
      {L"bob", AddressType::NonE164},       {L"+sip", AddressType::Canonical},
  };
  for (const Case& c : cases) {
    SAddressParams address;
    address.SetAddressType(99);
    address.SetAddress(c.address);
    EXPECT_EQ(address.GetAddressType(), c.type) << std::wstring(c.address).size();
    EXPECT_EQ(SAddressParams(c.address, false).GetAddressType(), c.type);
  }
}

TEST(AddressParams, MergeCollectsOverlapDigitsAndFillsUnsetFields) {
  SAddressParams collected(L"45", false);
  collected.SetName(L"Alice");
  SAddressParams more(L"123", true);
  more.SetName(L"Bob");
  more.SetNumType(NumberType::National);
  more.SetPresInd(PresentationInd::Restricted);
  collected.SetNumPlan(NumberingPlan::Private);
  more.SetNumPlan(NumberingPlan::E164);

  collected.Merge(more);
  EXPECT_EQ(collected.GetAddress(), L"45123");
  EXPECT_TRUE(collected.GetComplete());
  EXPECT_EQ(collected.GetName(), L"Alice");
  EXPECT_EQ(collected.GetNumType(), NumberType::National);
  EXPECT_EQ(collected.GetNumPlan(), NumberingPlan::Private);
  EXPECT_TRUE(collected.IsPresRestricted());
  EXPECT_EQ(collected.GetAddressType(), AddressType::E164);

  SAddressParams empty;
  SAddressParams uri(L"sip:carol@host", false);
  uri.SetAddressType(AddressType::Special);  // never taken over: the form follows the address
  empty.Merge(uri);
  EXPECT_EQ(empty.GetAddress(), L"sip:carol@host");
  EXPECT_EQ(empty.GetAddressType(), AddressType::URI);
}

TEST(AddressParams, PresentationRestriction) {
  SAddressParams address;
  for (int ind : {1, 2, 3}) {
    address.SetPresInd(ind);
    EXPECT_TRUE(address.IsPresRestricted()) << ind;
  }
  address.SetPresInd(2);
  address.SetPresRestricted(false);
  EXPECT_EQ(address.GetPresInd(), PresentationInd::Allowed);
  address.SetPresRestricted(true);
  EXPECT_EQ(address.GetPresInd(), PresentationInd::Restricted);
}

TEST(AddressParams, EachCodeKeepsItsOwnValueThroughCopies) {
  // The codes share one word: each setter must reach its own code only, the whole range they take.
  for (int value : {-1, 0, 1, 7, 9, 15}) {
    SAddressParams address(L"0711", true);
    address.SetNumType(value);
    address.SetNumPlan(value + 1);
    address.SetPresInd(value + 2);
    address.SetScrInd(value + 3);
    address.SetAddressType(value + 4);
    const SAddressParams copy = address;
    for (const SAddressParams* a : {static_cast<const SAddressParams*>(&address), &copy}) {
      EXPECT_EQ(a->GetNumType(), value);
      EXPECT_EQ(a->GetNumPlan(), value + 1);
      EXPECT_EQ(a->GetPresInd(), value + 2);
      EXPECT_EQ(a->GetScrInd(), value + 3);
      EXPECT_EQ(a->GetAddressType(), value + 4);
      EXPECT_TRUE(a->GetComplete());
      EXPECT_EQ(a->GetAddress(), L"0711");
    }
  }
}

TEST(AddressParams, PrintsItsDescription) {
  SAddressParams address(L"+4930", true);
  address.SetName(L"Ann");
  address.SetNumType(1);
  address.SetNumPlan(1);
  address.SetScrInd(3);
  EXPECT_EQ(address.Print(),
            L"[Addr:'+4930',Name:'Ann',NumTyp:International,NumPlan:E.164/ISDN,PresInd:Allowed,"
            L"ScrInd:Network prov.,Compl:YES,AddressType:Canonical]");
  std::ostringstream narrow;
  narrow << SAddressParams();
  EXPECT_EQ(narrow.str(),
            "[Addr:'',Name:'',NumTyp:Unknown,NumPlan:Unknown,PresInd:Allowed,"
            "ScrInd:User prov. not scr.,Compl:no,AddressType:Unknown]");
}

struct PrintCase {
  std::string narrow;
  std::wstring wide;
  int value;
  std::string expected;
};

// Both widths of one printer for one value.
#define PRINT_CASE(printer, value, name)                                     \
  PrintCase{[] { std::ostringstream o; printer(o, value); return o.str(); }(), \
            [] { std::wostringstream o; printer(o, value); return o.str(); }(), value, name}

TEST(Enumerations, PrintNamesInBothWidths) {
  const PrintCase cases[] = {
      PRINT_CASE(WriteNumberType, 3, "Net. spec. num"),
      PRINT_CASE(WriteNumberType, 6, "<unknown>"),
      PRINT_CASE(WriteNumberingPlan, 2, "National std."),
      PRINT_CASE(WriteNumberingPlan, 4, "<unknown>"),
      PRINT_CASE(WritePresentationInd, 2, "Not avail. due internetw."),
      PRINT_CASE(WritePresentationInd, 4, "<unknown>"),
      PRINT_CASE(WriteScreeningInd, 1, "User prov. and verif."),
      PRINT_CASE(WriteScreeningInd, 2, "User prov. not verif."),
      PRINT_CASE(WriteScreeningInd, 9, "<unknown>"),
      PRINT_CASE(WriteAddressType, 4, "Non E.164"),
      PRINT_CASE(WriteAddressType, 6, "<unknown>"),
      PRINT_CASE(WriteCallResult, 0, "ResultSuccess"),
      PRINT_CASE(WriteCallResult, 17, "ResultDivertToCallerImpossible"),
      PRINT_CASE(WriteCallResult, 28, "ResultCallDeflected"),
      PRINT_CASE(WriteCallResult, 29, "<undefined>"),
      PRINT_CASE(WriteCallResult, 100, "<undefined>"),
      PRINT_CASE(WriteCallResult, -1, "<undefined>"),
      PRINT_CASE(WriteResolveResult, 12, "SuccessGroup"),
      PRINT_CASE(WriteResolveResult, 14, "NoResolution"),
      PRINT_CASE(WriteResolveResult, 20, "AuthenticationRequired"),
      PRINT_CASE(WriteResolveResult, 21, ""),
      PRINT_CASE(WriteResolveResult, 22, "<unknown>"),
      PRINT_CASE(PrintRegResult, 4, "UserAmbiguous"),
      PRINT_CASE(PrintRegResult, 9, "AuthenticationRequired"),
      PRINT_CASE(PrintRegResult, 10, "<unknown>"),
      PRINT_CASE(PrintDeviceType, 1, "PCClient"),
      PRINT_CASE(PrintDeviceType, 13, "SIPLinkPub"),
      PRINT_CASE(PrintDeviceType, 15, "SIPGateway"),
      PRINT_CASE(PrintDeviceType, 0, "<unknown>"),
      PRINT_CASE(PrintDeviceType, 16, "<unknown>"),
      PRINT_CASE(WriteEntityType, 2, "Trunk"),
      PRINT_CASE(WriteNumConvDirection, 3, "OutboundCalled"),
      PRINT_CASE(WriteCallType, 4, "BusyInfoReq"),
      PRINT_CASE(WriteCallType, 6, "<unknown call type>"),
      PRINT_CASE(WriteCallMediaType, 1, "Data/Modem"),
      PRINT_CASE(WriteCallMediaType, 3, "<unknown call media type>"),
  };
  for (const PrintCase& c : cases) {
    EXPECT_EQ(c.narrow, c.expected) << c.value;
    EXPECT_EQ(c.wide, std::wstring(c.expected.begin(), c.expected.end())) << c.value;
  }
}

TEST(Enumerations, CompleteNameTables) {
  const char* callResults[] = {
      "ResultSuccess", "ResultFailure", "ResultBusy", "ResultReject", "ResultNoAnswer",
      "ResultTooLate", "ResultDirectCallImpossible", "ResultUnknownNumber",
      "ResultCallAlreadyOnHold", "ResultCallTransferred", "ResultUnreachable",
      "ResultNetworkCongestion", "ResultBadFormatAddress", "ResultCallDiverted",
      "ResultCallRoutingFailed", "ResultScriptFinished", "ResultScriptActionTimeout",
      "ResultDivertToCallerImpossible", "ResultCallIgnored", "ResultPermissionDenied",
      "ResultCallDisconnected", "ResultRedirectionNotPossible", "ResultIncompatibleDestination",
      "ResultNumberChanged", "ResultNoChannelAvailable", "ResultOriginatorDisconnected",
      "ResultCallCanceled", "ResultScriptStarted", "ResultCallDeflected"};
  for (int i = 0; i < 29; ++i) EXPECT_STREQ(CallResultName(i), callResults[i]);

  const wchar_t* resolve[] = {
      L"Success", L"Failure", L"NotImpl", L"InvalidArg", L"Ambiguous", L"AccessDenied",
      L"UserAlreadyRegistered", L"DeviceNotFound", L"LCRIncomplete", L"AccountDisabled",
      L"UserUnregistered", L"SuccessVoiceMail", L"SuccessGroup", nullptr, L"NoResolution",
      L"PermissionDenied", L"NoChannelAvailable", L"IncompatibleDestination",
      L"SuccessConferenceNoCallsAllowed", L"NoLoginsAllowed", L"AuthenticationRequired", L""};
  for (int i = 0; i < 22; ++i) {
    if (resolve[i]) {
      EXPECT_STREQ(ResolveResultName(i), resolve[i]) << i;
    }
  }

  const wchar_t* devices[] = {L"PCClient", L"H323Client", L"Gateway", L"ISDN", L"Voicemail",
                              L"Phone", L"Link", L"RemoteLink", L"Conference", L"SIPClient",
                              L"SIPLink", L"SIPLinkNoReg", L"SIPLinkPub", L"SIPLineMgr",
                              L"SIPGateway"};
  for (int i = 1; i <= 15; ++i) EXPECT_STREQ(DeviceTypeName(i), devices[i - 1]);

  const wchar_t* statuses[] = {L"Unavailable", L"Logged off", L"Logged on", L"Active", L"Alerting", L""};
  for (int i = 0; i <= 5; ++i) EXPECT_STREQ(UserStatusName(i), statuses[i]);
  const int32_t record[] = {17, UserStatus::Alerting};
  std::wostringstream status;
  WriteUserStatus(status, record);
  EXPECT_EQ(status.str(), L"Alerting");

  const wchar_t* entities[] = {L"Unknown", L"Client", L"Trunk"};
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(EntityTypeName(i), entities[i]);
  const wchar_t* directions[] = {L"InboundCalling", L"InboundCalled", L"OutboundCalling",
                                 L"OutboundCalled"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(NumConvDirectionName(i), directions[i]);
  const char* callTypes[] = {"Normal", "Group", "Direct", "Supervisor", "BusyInfoReq", "Notification"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(CallTypeName(i), callTypes[i]);
  const wchar_t* regResults[] = {L"Success", L"Failure", L"NotImpl", L"InvalidArg", L"UserAmbiguous",
                                 L"AccessDenied", L"UserAlreadyRegistered", L"AccountDisabled"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(RegisterResultName(i), regResults[i]);
}

}  // namespace
