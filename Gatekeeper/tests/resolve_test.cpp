// Address resolution of special addresses and internal destinations, as tables of cases over the demo
// store: alice 201, bob 202, carol 203 at Headquarters; dave 204, erin 205 at the Branch; the fax
// machine 208; Sales 300 (alice and bob at once); Service 310 (alice, bob, carol in turn); the trunks
// provider and provider2 behind "0".
#include "ResolveFixture.h"

namespace gktest {
namespace {

// Checks how dialled strings turn into devices, called addresses and result codes, with one table
// of rows for each group of addresses. A row gives Run a label, an optional step that changes the
// store, a body and the expected result code. The body logs on the devices it needs, resolves one
// or more calls, may compare fields of the call record through Expect, and returns the code it
// got. The record pointer starts null and Resolve fills it, so its fields can be read after that
// call and not before. Rows that must set something on the record first build it with NewRecord
// and call ResolveAddress themselves.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

using T = ResolveTest;

// Covers the # forms, an extension behind x, and emergency numbers. Where Resolve gets a last
// argument of false, dialling is not finished yet, so a string that could still grow ends as
// Ambiguous. Expect takes the value found before the value wanted.
TEST_F(ResolveTest, SpecialAddresses) {
  Run({
      {"a lone # asks for more digits", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"#", false);
         // Overlap sending has to be on together with the Ambiguous result: the record itself says
         // that more digits may follow.
         Expect(d, "OverlSending", r->GetOverlSending(), true);
         return result;
       },
       RR::Ambiguous},
      {"## rings the caller's other devices", nullptr,
       [](T& t, std::string& d) {
         SDeviceImpl* a = t.Sip(L"alice", "10.0.0.1");
         t.Sip(L"alice", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, a, L"##");
         Expect(d, "devices", T::Devices(*r), "alice/10.0.0.2");
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"##");
         return result;
       },
       RR::Success},
      {"##12 carries the digits behind", nullptr,
       [](T& t, std::string& d) {
         SDeviceImpl* a = t.Sip(L"alice", "10.0.0.1");
         t.Sip(L"alice", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, a, L"##12");
         Expect(d, "AdditionalDigits", r->GetAdditionalDigits(), L"12");
         // The digits behind ## are appended to the number of the user who is rung: 201 and 12
         // give 20112. AdditionalDigits holds the 12 by itself. The at(0) throws if nothing was
         // resolved, where an index in brackets would read past the end.
         Expect(d, "device address", r->GetRslvdDevs().at(0).GetAddress().GetAddress(), L"20112");
         return result;
       },
       RR::Success},
      {"071x25 dials 071 over the trunk", nullptr,
       [](T& t, std::string& d) {
         // The trunk has to be logged on before the call is resolved, since its device is the
         // expected destination.
         t.Trunk();
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"071x25");
         // The leading 0 is the access prefix and is taken off, so 071 becomes 71. The x25 does
         // not show up in the called address either.
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"71");
         Expect(d, "devices", T::Devices(*r), "provider/10.0.1.1");
         return result;
       },
       RR::Success},
      {"071x waits for the extension", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         // No trunk is logged on here. The row still ends as Ambiguous, because the missing
         // extension is noticed before a lack of channels could decide the result.
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"071x", false);
         Expect(d, "OverlSending", r->GetOverlSending(), true);
         return result;
       },
       RR::Ambiguous},
      {"911 at a location with country code 1 goes out as 9911",
       [](T& t) {
         // Both statements go to the store in one string. The location gets country code 1, and
         // trunk group 1 gets a routing record for numbers that match 9, with 9 as its access
         // prefix. The 0911 row below changes the country code alone, as its caller dials the
         // access prefix himself.
         t.ExecOther("UPDATE Locations SET CountryCode = '1' WHERE LocationID = 1;"
                     "INSERT INTO RoutingRecords (TrunkGroupID, NumberFilter, MatchType, Prefix, PublicAccessPrefix,"
                     " PortAccessPrefix, PermissionLevel, Position) VALUES (1, '9', 3, '', '9', '9', 0, 1);");
       },
       [](T& t, std::string& d) {
         t.Trunk();
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"911");
         Expect(d, "EmergencyCall", r->IsEmergencyCall(), true);
         // The record keeps the 911 that was dialled. The 9 in front, which the label speaks of,
         // is not part of this field, so the row pins the emergency flag, the address and the
         // chosen trunk.
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"911");
         Expect(d, "devices", T::Devices(*r), "provider/10.0.1.1");
         return result;
       },
       RR::Success},
      {"the access prefix and 911 is an emergency call as dialled",
       [](T& t) { t.ExecOther("UPDATE Locations SET CountryCode = '1' WHERE LocationID = 1;"); },
       [](T& t, std::string& d) {
         t.Trunk();
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"0911");
         Expect(d, "EmergencyCall", r->IsEmergencyCall(), true);
         // The 0 is taken off as the access prefix and 911 is left, the same called address as in
         // the row above, where no 0 was dialled.
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"911");
         return result;
       },
       RR::Success},
  });
}

// Covers addresses that are words, user ids, SIP URIs or project codes. Several rows end at bob by
// different ways, so the fields besides the device list show which way was taken: uid:2 leaves the
// name bob as the called address, a SIP URI leaves the number 202.
TEST_F(ResolveTest, NamedAddresses) {
  Run({
      {"voicemail reaches a voicemail device of the caller's own", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"voicemail");
         Expect(d, "devices", T::Devices(*r), "voicemail/0.0.0.0");
         int type = 0, id = 0;
         // The check for an empty list lets a failed resolution show up as a wrong id, 0 instead
         // of 1, and not as an access to a missing element. The 1 is alice's user id, which ties
         // the voicemail device to the caller.
         if (!r->GetRslvdDevs().empty()) r->GetRslvdDevs()[0].GetDevice()->GetEntity(type, id);
         Expect(d, "voicemail entity", id, 1);
         Expect(d, "codec", static_cast<int>(r->GetRslvdMediaInfo().codec), 2);
         return result;
       },
       RR::Success},
      {"#conference# without a conference device", nullptr,
       [](T& t, std::string&) {
         Record* r = nullptr;
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"#conference#");
       },
       RR::NoResolution},
      {"#conference# rings the conference device", nullptr,
       [](T& t, std::string& d) {
         SDeviceImpl* conference = t.Register(DeviceType::Conference, "10.0.0.9");
         // The device is given its media list before the call is resolved, so that it is complete
         // when the resolution looks at it.
         conference->SetSupportedMIList(Offer({2}));
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"#conference#");
         Expect(d, "device count", r->GetRslvdDevs().size(), 1u);
         return result;
       },
       RR::Success},
      {"uid:2 with a device", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"uid:2");
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2");
         // The address is replaced by the user's name: neither uid:2 nor the number 202 is kept.
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"bob");
         return result;
       },
       RR::Success},
      {"uid:2 without a device", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"uid:2");
         // The user is known although no device was found, and his id is handed on. This separates
         // UserUnregistered from NoResolution, where there is nobody to name.
         Expect(d, "RslvdUnregUsr", r->GetRslvdUnregUsr(), 2);
         return result;
       },
       RR::UserUnregistered},
      {"uid:0 is no special address", nullptr,
       [](T& t, std::string&) {
         Record* r = nullptr;
         // Id 0 means no user, as in RslvdUnregUsr, so the string is not read as a user id and
         // matches nothing else.
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"uid:0");
       },
       RR::NoResolution},
      {"the phone-book name Reception", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"alice", "10.0.0.1");
         Record* r = nullptr;
         // The name is passed as not yet complete. Its phone-book entry supplies the whole number
         // 201 and marks the address complete, which is why the call succeeds instead of waiting
         // for more input.
         const int result = Resolve(t, r, t.Sip(L"bob", "10.0.0.2"), L"Reception", false);
         Expect(d, "CalledAddress", r->GetCalledAddress().GetAddress(), L"201");
         Expect(d, "complete", r->GetCalledAddress().GetComplete(), true);
         Expect(d, "devices", T::Devices(*r), "alice/10.0.0.1");
         return result;
       },
       RR::Success},
      {"sip:202@ the realm", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"sip:202@tarvo.local");
         // The scheme and the server's own realm are cut off, and 202 is then resolved like a
         // dialled number.
         Expect(d, "CalledAddress", r->GetCalledAddress().GetAddress(), L"202");
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2");
         return result;
       },
       RR::Success},
      {"a SIP URI with capitals and a port", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         // Differs from the row above in its capitals and its port. Neither may keep the host from
         // being recognised as the server's own realm.
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"SIP:202@Tarvo.Local:5060");
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2");
         return result;
       },
       RR::Success},
      {"sip:202@10.0.0.9 is another server's", nullptr,
       [](T& t, std::string& d) {
         // Bob is logged on here on purpose: if the foreign host were cut off like the realm, 202
         // would reach him and the row would fail with Success.
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"sip:202@10.0.0.9");
         // The URI stays whole, with its host, because it was not turned into an internal number.
         Expect(d, "CalledAddress", r->GetCalledAddress().GetAddress(), L"sip:202@10.0.0.9");
         return result;
       },
       RR::NoResolution},
      {"*47#202 is project 47 for bob", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"*47#202");
         // The text between * and # becomes the project number, and what follows the # is the
         // address to call: *47#202 splits into 47 and 202.
         Expect(d, "ProjectNumber", r->GetProjectNumber(), L"47");
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"202");
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2");
         return result;
       },
       RR::Success},
      {"*47 waits for the rest of the project number", nullptr,
       [](T& t, std::string&) {
         Record* r = nullptr;
         // Without the closing # the project number could still grow, for example to 471, so no
         // destination is looked for yet.
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"*47", false);
       },
       RR::Ambiguous},
  });
}

// Covers users, mobile numbers, direct calls and groups. For groups the result code and the record
// belong together: RetryStep, the member lists and the timeout tell how far the resolution got,
// also when no device was found.
TEST_F(ResolveTest, InternalDestinations) {
  Run({
      {"a user with two devices", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         t.Sip(L"bob", "10.0.0.3");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"202");
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2 bob/10.0.0.3");
         Expect(d, "SrvCalledAddrInt", r->GetSrvCalledAddrInt().GetAddress(), L"202");
         Expect(d, "called name", r->GetSrvCalledAddr().GetName(), L"bob");
         // An internal destination sees the caller's extension 201. The trunk row further down
         // expects the long form of the caller's number instead.
         Expect(d, "calling", r->GetSrvCallingAddr().GetAddress(), L"201");
         return result;
       },
       RR::Success},
      {"a user's number with extra digits", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"20299");
         // The number is split at the user's extension, 202 and 99, while the address given to the
         // device keeps all the digits, 20299.
         Expect(d, "SrvCalledAddrInt", r->GetSrvCalledAddrInt().GetAddress(), L"202");
         Expect(d, "AdditionalDigits", r->GetAdditionalDigits(), L"99");
         Expect(d, "device address", T::Devices(*r) + " " + Narrow(r->GetRslvdDevs().at(0).GetAddress().GetAddress()),
                "bob/10.0.0.2 20299");
         return result;
       },
       RR::Success},
      {"an ambiguous prefix, incomplete", nullptr,
       [](T& t, std::string&) {
         Record* r = nullptr;
         // 20 begins several extensions, such as 201 and 202. As long as dialling goes on, this is
         // open. The next row passes the same digits as complete, and since no extension is
         // exactly 20, it ends in NoResolution.
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"20", false);
       },
       RR::Ambiguous},
      {"an ambiguous prefix, complete", nullptr,
       [](T& t, std::string&) {
         Record* r = nullptr;
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"20", true);
       },
       RR::NoResolution},
      {"a user without devices", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"203");
         Expect(d, "RslvdUnregUsr", r->GetRslvdUnregUsr(), 3);
         Expect(d, "called name", r->GetSrvCalledAddr().GetName(), L"carol");
         return result;
       },
       RR::UserUnregistered},
      {"a mobile number from an ordinary phone goes out over the trunk", nullptr,
       [](T& t, std::string& d) {
         t.Trunk();
         t.Sip(L"alice", "10.0.0.1");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"bob", "10.0.0.2"), L"01701234567");
         Expect(d, "devices", T::Devices(*r), "provider/10.0.1.1");
         // The number belongs to alice, whose id 1 is recorded. Although she is logged on, the
         // call goes out to the mobile phone and does not ring her device.
         Expect(d, "RslvdUnregUsr", r->GetRslvdUnregUsr(), 1);
         // Over the trunk bob is presented with the outside form of his number, which ends in his
         // extension 202.
         Expect(d, "presented", r->GetSrvCallingAddr().GetAddress(), L"+4989123450202");
         return result;
       },
       RR::Success},
      {"a mobile number from a MEM line manager reaches the MEM-compatible SIP device", nullptr,
       [](T& t, std::string& d) {
         // Alice has two devices and just this one is marked as compatible. The second is there to
         // show that the mark decides, and not merely being logged on as alice.
         t.Sip(L"alice", "10.0.0.1")->SetMEMCompatibility(true, true);
         t.Sip(L"alice", "10.0.0.4");
         SDeviceImpl* manager = t.Sip(L"bob", "10.0.0.2");
         // The user agent is what makes bob's device a line manager, so it must be set before the
         // call is resolved. The number dialled is the same as in the row above.
         manager->SetUserAgent(L"MEM Line Manager 2.1");
         Record* r = nullptr;
         const int result = Resolve(t, r, manager, L"01701234567");
         Expect(d, "devices", T::Devices(*r), "alice/10.0.0.1");
         return result;
       },
       RR::Success},
      {"a mobile number from a MEM line manager without such a device", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"alice", "10.0.0.1");
         SDeviceImpl* manager = t.Sip(L"bob", "10.0.0.2");
         manager->SetUserAgent(L"MEM Line Manager 2.1");
         Record* r = nullptr;
         const int result = Resolve(t, r, manager, L"01701234567");
         Expect(d, "RslvdUnregUsr", r->GetRslvdUnregUsr(), 0);
         // The trace shows that the search for a compatible device took place and found none,
         // which the result code alone would not tell.
         Expect(d, "trace", t.Trace().find("MEM dialed mobile number, no device found") != std::string::npos, true);
         return result;
       },
       RR::NoChannelAvailable},  // no internal hit, and no trunk is logged on
      {"a direct call to a user whose status the caller receives", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"alice", "10.0.0.1");
         Record* r = t.NewRecord(t.Sip(L"carol", "10.0.0.3"), L"201");
         // The call type has to be on the record before it is resolved, so the record is built by
         // hand. Carol receives alice's status, and that permits the direct call.
         r->SetCallType(VkTCL::CallType::Direct);
         return t.gk->ResolveAddress(r, nullptr);
       },
       RR::Success},
      {"a direct call to a user whose status the caller does not receive", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         // Bob is logged on, so the refusal comes from the missing status relation between carol
         // and him and not from a missing device.
         Record* r = t.NewRecord(t.Sip(L"carol", "10.0.0.3"), L"202");
         r->SetCallType(VkTCL::CallType::Direct);
         return t.gk->ResolveAddress(r, nullptr);
       },
       RR::AccessDenied},
      {"a direct call from a trunk", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = t.NewRecord(t.Trunk(), L"202");
         r->SetCallType(VkTCL::CallType::Direct);
         return t.gk->ResolveAddress(r, nullptr);
       },
       RR::AccessDenied},
      {"sequential A, B, C with only C logged on", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"carol", "10.0.0.3");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"dave", "10.0.2.4"), L"310");
         Expect(d, "devices", T::Devices(*r), "carol/10.0.0.3");
         Expect(d, "GrpSeqPos", r->GetGrpSeqPos(), 0);
         // Alice and bob are passed over without a device, which leads to the third member, carol,
         // within a single resolution.
         Expect(d, "RetryStep", r->GetRetryStep(), 3);
         Expect(d, "RslvdGroup", r->GetRslvdGroup(), 2);
         Expect(d, "GroupCallTimeout", r->GetGroupCallTimeout(), 20000);
         Expect(d, "GrpLoggedInMembers", r->GetGrpLoggedInMembers(), 1);
         Expect(d, "UnregGrpMembers", r->GetUnregGrpMembers().size(), 3u);
         return result;
       },
       RR::SuccessGroup},
      {"round robin over four calls",
       [](T& t) { t.ExecOther("UPDATE Groups SET CallingType = 2 WHERE GroupID = 2;"); },
       [](T& t, std::string& d) {
         t.Sip(L"alice", "10.0.0.1");
         t.Sip(L"bob", "10.0.0.2");
         t.Sip(L"carol", "10.0.0.3");
         SDeviceImpl* dave = t.Sip(L"dave", "10.0.2.4");
         std::string seen;
         int result = 0;
         for (int call = 0; call < 4; ++call) {
           Record* r = nullptr;
           // Keeps the highest code of the four calls, so that an error with a higher code in an
           // early call is not hidden by a later success.
           result = std::max(result, Resolve(t, r, dave, L"310"));
           seen += T::Devices(*r) + ";";
         }
         // Each call has a record of its own, so the turn is remembered outside the record. After
         // carol, the third member, the fourth call starts again with alice.
         Expect(d, "deliveries", seen, "alice/10.0.0.1;bob/10.0.0.2;carol/10.0.0.3;alice/10.0.0.1;");
         return result;
       },
       RR::SuccessGroup},
      {"parallel with nobody logged on", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"dave", "10.0.2.4"), L"300");
         // Alice and bob would ring together, so a single step covers the group. With nobody to
         // ring the timeout is -1, and both ids are listed as unregistered.
         Expect(d, "RetryStep", r->GetRetryStep(), 1);
         Expect(d, "GroupCallTimeout", r->GetGroupCallTimeout(), -1);
         Expect(d, "UnregGrpMembers", r->GetUnregGrpMembers(), std::vector<int>({1, 2}));
         return result;
       },
       RR::UserUnregistered},
      {"the caller as the only logged-on member", nullptr,
       [](T& t, std::string& d) {
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"310");
         Expect(d, "RetryStep", r->GetRetryStep(), 3);
         Expect(d, "CallerInGroup", r->GetCallerInGroup(), true);
         // Alice is logged on but is the caller, so she is not rung. She is reported through
         // CallerInGroup and is missing from this list, which names bob and carol.
         Expect(d, "UnregGrpMembers", r->GetUnregGrpMembers(), std::vector<int>({2, 3}));
         return result;
       },
       RR::UserUnregistered},
      {"a busy query on the sequential group finds every member", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"alice", "10.0.0.1");
         t.Sip(L"bob", "10.0.0.2");
         t.Sip(L"carol", "10.0.0.3");
         Record* r = t.NewRecord(t.Sip(L"dave", "10.0.2.4"), L"310");
         // Set before resolving, this turns the search into a question about the whole group: all
         // three devices come back at once, not just the next in turn, and RetryStep stays 0.
         r->SetStatusQuery(true);
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "devices", T::Devices(*r), "alice/10.0.0.1 bob/10.0.0.2 carol/10.0.0.3");
         Expect(d, "RetryStep", r->GetRetryStep(), 0);
         return result;
       },
       RR::SuccessGroup},
  });
}

}  // namespace
}  // namespace gktest
