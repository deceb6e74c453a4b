// Address resolution to trunks, the choice among the found devices and the location bandwidth, as
// tables of cases over the demo store (see resolve_test.cpp for its parties).
#include <atomic>
#include <future>

#include "ResolveFixture.h"
#include "VkTCL/LcrEngine.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

using T = ResolveTest;
using PBXCtl::SPBXBandwidthAllocations;
using PBXCtl::SPBXBwLtdCont;

// Occupies `in` inbound and `out` outbound channels of a trunk device.
void Busy(SDeviceImpl* trunk, int in, int out) {
  // The counters are raised on the device itself, without a call behind them, so Busy(a, 2, 0)
  // gives the selection two inbound channels in use. Nothing here takes them back.
  int count = 0;
  for (int i = 0; i < in; ++i) trunk->IncrChannelCount(count, true, 0);
  for (int i = 0; i < out; ++i) trunk->IncrChannelCount(count, false, 0);
}

TEST_F(ResolveTest, Routing) {
  // A row's first function changes the demo store, or is nullptr for the store as it is; the
  // second makes the call and returns its result code. Resolve leaves the record in r, so the
  // devices and addresses can be looked at afterwards.
  Run({
      {"two routing records walked by the retry step",
       [](T& t) {
         // Port 2 moves to a trunk group of its own, and a second routing record for numbers
         // starting with 0 leads to it. "0711123" then matches two records, each with one trunk
         // behind it.
         t.ExecOther(
             "INSERT INTO TrunkGroups (TrunkGroupID, Name) VALUES (2, 'PSTN2');"
             "UPDATE TrunkGroupPorts SET TrunkGroupID = 2 WHERE PortID = 2;"
             "INSERT INTO RoutingRecords (TrunkGroupID, NumberFilter, MatchType, Prefix, PublicAccessPrefix,"
             " PortAccessPrefix, PermissionLevel, Position) VALUES (2, '0', 3, '', '0', '0', 1, 1);");
       },
       [](T& t, std::string& d) {
         t.Trunk(1, "10.0.1.1");
         t.Trunk(2, "10.0.1.2");
         Record* first = nullptr;
         const int result = Resolve(t, first, t.Sip(L"alice", "10.0.0.1"), L"0711123");
         Expect(d, "first", T::Devices(*first) + " " + std::to_string(first->RRIdx), "provider/10.0.1.1 0");
         // The retry starts from a copy of the resolved record, as a caller does after a failed
         // attempt, and the first record keeps its own result. Step 1 must move from record index
         // 0 to index 1.
         auto* retry = static_cast<Record*>(t.gk->CreateResolveAddrParams(0, first, __FILE__, __LINE__));
         t.records.push_back(retry);
         retry->SetRetryStep(1);
         Expect(d, "retry 1", t.gk->ResolveAddress(retry, nullptr), 0);
         Expect(d, "second", T::Devices(*retry) + " " + std::to_string(retry->RRIdx), "provider2/10.0.1.2 1");
         // With two matching records the steps 0 and 1 use them up, so step 2 finds nothing left
         // and must end with a code instead of starting again at the first record.
         retry->SetRetryStep(2);
         Expect(d, "retry 2", t.gk->ResolveAddress(retry, nullptr), static_cast<int>(RR::NoChannelAvailable));
         Expect(d, "trace", t.Trace().find("() no further retries possible") != std::string::npos, true);
         return result;
       },
       RR::Success},
      {"an own public number, incomplete",
       [](T& t) {
         // The trunk hands the called number on as it came (the demo's profile would make it local).
         t.ExecOther("INSERT INTO PortRoutedNumbers (PortID, Number, Position) VALUES (1, '+4989123450999', 3);"
                     "UPDATE Port SET InBoundCalledNumberConversion = 'PBXUser', InBoundCallingNumberConversion ="
                     " 'PBXUser', OutBoundCalledNumberConversion = 'PBXUser', OutBoundCallingNumberConversion ="
                     " 'PBXUser' WHERE PortID = 1;");
       },
       [](T& t, std::string& d) {
         Record* r = nullptr;
         // The dialled "+498912345099" is the routed number "+4989123450999" without its last 9,
         // and false says that more digits may come. The answer is therefore Ambiguous and not a
         // failure, which would cut the caller off in the middle of dialling.
         const int result = Resolve(t, r, t.Trunk(), L"+498912345099", false);
         Expect(d, "trace", t.Trace().find("might be one of our own, wait for more digits") != std::string::npos, true);
         return result;
       },
       RR::Ambiguous},
      {"an own public number, complete, goes to the undeliverable-calls number",
       [](T& t) {
         // The trunk hands the called number on as it came (the demo's profile would make it local).
         t.ExecOther("INSERT INTO PortRoutedNumbers (PortID, Number, Position) VALUES (1, '+4989123450999', 3);"
                     "UPDATE Port SET InBoundCalledNumberConversion = 'PBXUser', InBoundCallingNumberConversion ="
                     " 'PBXUser', OutBoundCalledNumberConversion = 'PBXUser', OutBoundCallingNumberConversion ="
                     " 'PBXUser' WHERE PortID = 1;");
       },
       [](T& t, std::string& d) {
         // Alice is logged on because the number for undeliverable calls, 201, is hers. The routed
         // number has no party of its own, so the called address must be rewritten to 201 for the
         // call to reach her.
         t.Sip(L"alice", "10.0.0.1");
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Trunk(), L"+4989123450999");
         Expect(d, "devices", T::Devices(*r), "alice/10.0.0.1");
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"201");
         return result;
       },
       RR::Success},
      {"a trunk call to the group's public number rings the group",
       [](T& t) {
         // The number has to arrive unconverted here as well, since the row is about matching the
         // group's full public number.
         t.ExecOther("UPDATE Port SET InBoundCalledNumberConversion = 'PBXUser', InBoundCallingNumberConversion ="
                     " 'PBXUser', OutBoundCalledNumberConversion = 'PBXUser', OutBoundCallingNumberConversion ="
                     " 'PBXUser' WHERE PortID = 1;");
       },
       [](T& t, std::string& d) {
         t.Sip(L"alice", "10.0.0.1");
         t.Sip(L"bob", "10.0.0.2");
         Record* r = nullptr;
         // Two things tell a group from a user who has two devices: the code SuccessGroup, and the
         // group's id in the record. Both members that are logged on must be among the devices.
         const int result = Resolve(t, r, t.Trunk(), L"+4989123450300");
         Expect(d, "devices", T::Devices(*r), "alice/10.0.0.1 bob/10.0.0.2");
         Expect(d, "RslvdGroup", r->GetRslvdGroup(), 1);
         return result;
       },
       RR::SuccessGroup},
      {"a user call finding no trunk group", nullptr,
       [](T& t, std::string&) {
         // A trunk is logged on, so the missing resolution comes from the number: 777 does not fit
         // the routing records, whatever is free.
         t.Trunk();
         Record* r = nullptr;
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"777");
       },
       RR::NoResolution},
      {"a caller without permission for the trunk group",
       [](T& t) { t.ExecOther("UPDATE Users SET CallPermission = 0 WHERE UserID = 1;"); },
       [](T& t, std::string&) {
         // The number is the one that reaches a trunk in the first row. With call permission 0 the
         // caller may not use the group, and the search ends as if no record had matched, with
         // NoResolution and not with a missing channel.
         t.Trunk();
         Record* r = nullptr;
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"0711123");
       },
       RR::NoResolution},
  });
}

TEST_F(ResolveTest, TrunkSelection) {
  // Builds a row function that logs both trunks on, puts the load on them and then resolves. The
  // load has to be there before the call, as the choice is made from the channel counts of that
  // moment.
  const auto chosen = [](std::function<void(T&, SDeviceImpl*, SDeviceImpl*)> load, const char* wanted) {
    return [load, wanted](T& t, std::string& d) {
      SDeviceImpl* first = t.Trunk(1, "10.0.1.1");
      SDeviceImpl* second = t.Trunk(2, "10.0.1.2");
      load(t, first, second);
      Record* r = nullptr;
      const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"0711123");
      Expect(d, "trunk", T::Devices(*r), wanted);
      return result;
    };
  };
  // The offer holds codec 2, G.711, alone. Once a port has G.711 switched off it shares nothing
  // with this call, even if it has free channels.
  const auto g711Only = [](T& t, std::string&) {
    t.Trunk();
    Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"0711123", true, Offer({2}));
    return t.gk->ResolveAddress(r, nullptr);
  };
  // The number a user's call over the trunk presents, and whether it is restricted.
  const auto presents = [](const wchar_t* user, const wchar_t* number, bool restricted) {
    return [user, number, restricted](T& t, std::string& d) {
      t.Trunk();
      Record* r = nullptr;
      // Restricted or not, a number must be presented: the user's own public one if there is one,
      // otherwise the trunk's. For carol that is "+4989123450" with the restriction set, so the
      // far end is not shown it as hers.
      const int result = Resolve(t, r, t.Sip(user, "10.0.0.3"), L"0711123");
      Expect(d, "presented", r->GetSrvCallingAddr().GetAddress(), number);
      Expect(d, "restricted", r->GetSrvCallingAddr().IsPresRestricted(), restricted);
      // The name goes with the restriction: a restricted address still carries the user's name, an
      // unrestricted one has none. Both branches are strings, so the comparison is of text and not
      // of pointers.
      Expect(d, "name", r->GetSrvCallingAddr().GetName(), restricted ? std::wstring(user) : std::wstring());
      // The leading 0 only selects the trunk group and is taken off before the number goes out:
      // "0711123" becomes "711123".
      Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"711123");
      return result;
    };
  };
  // The share of channels in use decides, not their number. Two of 10 calls are 0.2 and beat 1 of
  // 4, which is 0.25, although the first trunk carries more calls; with 3 of 10, 0.3, the second
  // trunk wins. A trunk at its outgoing limit or with MaxCalls 0 must drop out before the shares
  // are compared, as the latter would be a division by zero.
  Run({
      {"utilisation 0.2 against 0.25", nullptr,
       chosen([](T&, SDeviceImpl* a, SDeviceImpl* b) { Busy(a, 2, 0), Busy(b, 1, 0); }, "provider/10.0.1.1"),
       RR::Success},
      {"utilisation 0.3 against 0.25", nullptr,
       chosen([](T&, SDeviceImpl* a, SDeviceImpl* b) { Busy(a, 3, 0), Busy(b, 1, 0); }, "provider2/10.0.1.2"),
       RR::Success},
      {"a tie keeps the store's order", nullptr,
       chosen([](T&, SDeviceImpl*, SDeviceImpl*) {}, "provider/10.0.1.1"), RR::Success},
      {"MaxOutgoingCalls reached is skipped",
       [](T& t) { t.ExecOther("UPDATE Port SET MaxOutgoingCalls = 2 WHERE PortID = 1;"); },
       chosen([](T&, SDeviceImpl* a, SDeviceImpl*) { Busy(a, 0, 2); }, "provider2/10.0.1.2"), RR::Success},
      {"MaxCalls 0 is skipped before any division",
       [](T& t) { t.ExecOther("UPDATE Port SET MaxCalls = 0 WHERE PortID = 1;"); },
       chosen([](T&, SDeviceImpl*, SDeviceImpl*) {}, "provider2/10.0.1.2"), RR::Success},
      {"no codec in common, the only trunk",
       [](T& t) {
         // Port 2 leaves the group, so the trunk without a common codec is the sole candidate and
         // the result names the codecs. In the next row port 2 stays in the group but is not
         // logged on, and the answer becomes NoChannelAvailable.
         t.ExecOther("UPDATE Port SET CodecG711 = 0, CodecT38 = 0 WHERE PortID = 1;"
                     "DELETE FROM TrunkGroupPorts WHERE PortID = 2;");
       },
       g711Only, RR::IncompatibleDestination},
      {"no codec in common, another trunk not logged on",
       [](T& t) { t.ExecOther("UPDATE Port SET CodecG711 = 0, CodecT38 = 0 WHERE PortID = 1;"); }, g711Only,
       RR::NoChannelAvailable},
      {"no trunk logged on", nullptr,
       [](T& t, std::string&) {
         // No trunk is logged on, but the routing records do match the number. That is why the
         // code is NoChannelAvailable here, whereas an unmatched number gives NoResolution.
         Record* r = nullptr;
         return Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"0711123");
       },
       RR::NoChannelAvailable},
      {"a caller with a public number presents it", nullptr, presents(L"alice", L"+4989123450201", false),
       RR::Success},
      {"a caller without one presents the trunk's number, restricted", nullptr,
       presents(L"carol", L"+4989123450", true), RR::Success},
      {"a forwarded call writes the presented number as the dialing number", nullptr,
       [](T& t, std::string& d) {
         t.Trunk();
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"0711123");
         // The calling address is not alice's own, which marks the call as forwarded by her. The
         // original caller's number must stay in the calling address, and the number alice would
         // present moves to the dialing address.
         r->SetCallingAddress(VkTCL::SAddressParams(L"0301234", true));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "dialing", r->GetSrvDialingAddr().GetAddress(), L"+4989123450201");
         Expect(d, "calling", r->GetSrvCallingAddr().GetAddress(), L"0301234");
         return result;
       },
       RR::Success},
  });
}

// A least-cost-routing engine answering from a table of number prefixes.
class TableLcr : public VkTCL::SLcrEngine {
public:
  // One answer of the engine: the result code and the carrier prefix for numbers that begin with
  // the given prefix.
  struct Entry {
    std::wstring prefix;
    int result;
    std::wstring carrier;
  };
  explicit TableLcr(std::vector<Entry> entries) : entries(std::move(entries)) {}
  int GetBestProvider(const std::wstring& number, const Tools::STime&, int, int rateOrder, int&, int&, int&,
                      std::wstring& carrierPrefix, const std::wstring&, const std::wstring&, const std::wstring&, int,
                      int) override {
    lastRateOrder = rateOrder;
    // The first matching entry wins, so the order of the table matters. An empty prefix matches
    // any number and has to stand last, or it would hide the entries after it.
    for (const Entry& e : entries)
      if (number.compare(0, e.prefix.size(), e.prefix) == 0) {
        carrierPrefix = e.carrier;
        return e.result;
      }
    // No entry fits: the answer is 0 and the caller's carrier prefix stays as it was passed in.
    return 0;
  }
  std::vector<Entry> entries;
  // Stays at -1 until the engine is asked, so a test can tell "not asked" from a real rate order.
  int lastRateOrder = -1;
};

TEST_F(ResolveTest, MediaAndDevices) {
  // Writes the codec numbers in list order without a separator, so {2, 6} becomes "26". This stays
  // readable because the codecs used here have one digit.
  const auto codecs = [](const VkTCL::SMediaChannelInfoList& list) {
    std::string out;
    for (const auto& channel : list.GetChannels()) out += std::to_string(channel.codec);
    return out;
  };
  Run({
      {"a desk phone's offer keeps only its own codecs, in the offer's order", nullptr,
       [codecs](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         SDeviceImpl* phone = t.Pin(L"4711", "10.0.0.1");
         // The phone lists 6 before 2 and the offer is 2, 4, 6. The result "26" shows both rules:
         // 4 is dropped because the phone lacks it, and the order is the offer's, not the phone's.
         phone->SetSupportedMIList(Offer({6, 2}));
         Record* r = t.NewRecord(phone, L"202", true, Offer({2, 4, 6}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "offer", codecs(r->GetOrigMediaInfo()), "26");
         return result;
       },
       RR::Success},
      {"a call without channels takes the device's codecs", nullptr,
       [codecs](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         // An empty offer is not an offer without codecs: it is filled from the caller's device,
         // here with 2 and 4, since otherwise no destination could be compatible.
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"202", true, Offer({}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "offer", codecs(r->GetOrigMediaInfo()), "24");
         return result;
       },
       RR::Success},
      {"a T.38 user's offer is T.38 alone; no destination takes it", nullptr,
       [codecs](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         // The offer {2, 6} shrinks to 6, T.38, for this user. Bob's phone is found but does not
         // take it, so the code is IncompatibleDestination and not NoResolution.
         Record* r = t.NewRecord(t.Sip(L"fax", "10.0.0.8"), L"202", true, Offer({2, 6}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "offer", codecs(r->GetOrigMediaInfo()), "6");
         return result;
       },
       RR::IncompatibleDestination},
      {"a T.38 user offering G.711 alone", nullptr,
       [codecs](T& t, std::string& d) {
         // Cutting {2} down to T.38 would leave an empty offer, and an empty one is filled up from
         // the device. The offer must therefore remain {2}.
         Record* r = t.NewRecord(t.Sip(L"fax", "10.0.0.8"), L"202", true, Offer({2}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "offer", codecs(r->GetOrigMediaInfo()), "2");
         return result;
       },
       RR::NoResolution},
      {"a T.38 user calling voicemail keeps G.711", nullptr,
       [codecs](T& t, std::string& d) {
         SDeviceImpl* fax = t.Sip(L"fax", "10.0.0.8");
         // The device supports G.711 as well, so the offered codec 2 passes the device's own list.
         // For voicemail the user's T.38 restriction must not apply, or a fax user could not reach
         // the mailbox.
         fax->SetSupportedMIList(Offer({2, 6}));
         Record* r = t.NewRecord(fax, L"voicemail", true, Offer({2}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "offer", codecs(r->GetOrigMediaInfo()), "2");
         return result;
       },
       RR::Success},
      {"a trunk caller takes the codecs of the user behind its calling number",
       [](T& t) { t.ExecOther("UPDATE Users SET CodecG729 = 0 WHERE UserID = 1;"); },
       [codecs](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = t.NewRecord(t.Trunk(), L"202", true, Offer({4, 2}));
         // The calling number 201 is what links the trunk's call to alice. She has G.729 switched
         // off in this row, so the offer {4, 2} loses the 4, although the trunk itself is the
         // calling device.
         r->SetCallingAddress(VkTCL::SAddressParams(L"201", true));
         r->SetDialingAddress(VkTCL::SAddressParams(L"201", true));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "offer", codecs(r->GetOrigMediaInfo()), "2");
         return result;
       },
       RR::Success},
      {"G.729 offered first, G.711a supported by more devices", nullptr,
       [](T& t, std::string& d) {
         // Codec 1 is supported by both of bob's devices and codec 4 by one. The codec that
         // reaches more devices wins over the offer's order, so 1 is chosen and both devices ring;
         // with 4 the first device would be lost.
         t.Sip(L"bob", "10.0.0.2")->SetSupportedMIList(Offer({1}));
         t.Sip(L"bob", "10.0.0.3")->SetSupportedMIList(Offer({1, 4}));
         SDeviceImpl* alice = t.Sip(L"alice", "10.0.0.1");
         alice->SetSupportedMIList(Offer({1, 4}));
         Record* r = t.NewRecord(alice, L"202", true, Offer({4, 1}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "codec", static_cast<int>(r->GetRslvdMediaInfo().codec), 1);
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2 bob/10.0.0.3");
         return result;
       },
       RR::Success},
      {"G.729 offered first with only the G.729 device", nullptr,
       [](T& t, std::string& d) {
         // With this device alone, codecs 1 and 4 reach one device each. The count no longer
         // decides, so the offer's order does, and 4 stands first.
         t.Sip(L"bob", "10.0.0.3")->SetSupportedMIList(Offer({1, 4}));
         SDeviceImpl* alice = t.Sip(L"alice", "10.0.0.1");
         alice->SetSupportedMIList(Offer({1, 4}));
         Record* r = t.NewRecord(alice, L"202", true, Offer({4, 1}));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "codec", static_cast<int>(r->GetRslvdMediaInfo().codec), 4);
         return result;
       },
       RR::Success},
      {"mask 0x1 with only a SIP phone", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"202");
         // The mask admits soft clients alone, so bob's SIP phone is found and then skipped. A set
         // of devices emptied by the mask gives PermissionDenied, which keeps this case apart from
         // a user who is not logged on.
         r->SetAllowedDeviceTypes(0x1);
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "trace", t.Trace().find("() AllowedDeviceTypes = SoftClient, 1 devices skipped") != std::string::npos,
                true);
         return result;
       },
       RR::PermissionDenied},
      {"a status query keeps all devices and reserves nothing", nullptr,
       [](T& t, std::string& d) {
         SPBXBwLtdCont::AllocateSingleton();
         SDeviceImpl* bob = t.Sip(L"bob", "10.0.0.2");
         // This phone supports codec 6 alone. A status query does not sort devices out by codec,
         // so it stays in the result beside the other one, and no codec is picked: the resolved
         // one remains 0.
         bob->SetSupportedMIList(Offer({6}));
         t.Sip(L"bob", "10.0.0.3");
         auto* allocations = new SPBXBandwidthAllocations(nullptr);
         VK_INCREF(allocations);
         // Dave calls from the Branch to Headquarters, a pair of locations for which a real call
         // would take units. A query must leave both the channel counters and the allocations at
         // zero, as no call follows that would give them back.
         Record* r = t.NewRecord(t.Sip(L"dave", "10.0.2.4"), L"202");
         r->SetStatusQuery(true);
         const int result = t.gk->ResolveAddress(r, allocations);
         Expect(d, "devices", T::Devices(*r), "bob/10.0.0.2 bob/10.0.0.3");
         Expect(d, "codec", static_cast<int>(r->GetRslvdMediaInfo().codec), 0);
         Expect(d, "channels", bob->GetChannelCount(false), 0);
         Expect(d, "units", allocations->Held(1) + allocations->Held(2), 0u);
         // Released after the units were read, since the checks above still use the object.
         VK_DECREF(allocations);
         return result;
       },
       RR::Success},
      {"the engine's answer 7 asks for more digits",
       [](T& t) { t.ExecOther("UPDATE RoutingRecords SET Prefix = '*'; UPDATE GlobalConfig SET LCREnabled = 1;"); },
       [](T& t, std::string& d) {
         // The engine gets the number without the access digit: "0711" arrives as "711", fits the
         // prefix "71" and is answered with 7. With the 0 still in front it would fall through to
         // the second entry and be answered with 0.
         TableLcr lcr({{L"71", 7, L""}, {L"", 0, L"010"}});
         VkTCL::SetLcrEngine(&lcr);
         t.Trunk();
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"0711");
         // The engine is set for the whole process and lives on this stack, so it has to be taken
         // out before the row returns.
         VkTCL::SetLcrEngine(nullptr);
         // The question is asked with rate order 1 and the record then holds 2, ready for the next
         // one. In the row without an engine no question is asked and the record stays at 1.
         Expect(d, "asked with rate order", lcr.lastRateOrder, 1);
         Expect(d, "LCRRateOrder", r->GetLCRRateOrder(), 2);
         return result;
       },
       RR::LCRIncomplete},
      {"without an engine the trunk call goes on", 
       [](T& t) { t.ExecOther("UPDATE RoutingRecords SET Prefix = '*'; UPDATE GlobalConfig SET LCREnabled = 1;"); },
       [](T& t, std::string& d) {
         // The least-cost setting is on, but no engine is set. The call must still go out over the
         // trunk and not fail for want of an answer.
         t.Trunk();
         Record* r = nullptr;
         const int result = Resolve(t, r, t.Sip(L"alice", "10.0.0.1"), L"0711");
         Expect(d, "LCRRateOrder", r->GetLCRRateOrder(), 1);
         return result;
       },
       RR::Success},
  });
}

// Location bandwidth of resolutions: Headquarters (alice, bob, carol) has no limit unless a row sets
// one; the Branch (dave, erin) allows 4 calls.
TEST_F(ResolveTest, Bandwidth) {
  struct Calls {
    // Must be built before the row's first call: it allocates the shared container and brings both
    // locations up to date with the store that the row has changed.
    explicit Calls(T& t) : t(t) {
      SPBXBwLtdCont::AllocateSingleton();
      container = SPBXBwLtdCont::Instance();
      for (int location : {1, 2}) container->ChangeAtDb(location, true);  // limits as this row's store has them
    }
    ~Calls() {
      // The calls of a row end here. Releasing the allocations gives their units back, so the next
      // row starts from zero in the shared container.
      for (SPBXBandwidthAllocations* a : held) VK_DECREF(a);
    }
    // Makes one call with an allocations object of its own and keeps that object, so the call goes
    // on occupying its units. The record is handed out before the resolution, which lets a row
    // look at it when the call is refused as well.
    int Call(SDeviceImpl* from, const wchar_t* to, Record** out = nullptr) {
      auto* allocations = new SPBXBandwidthAllocations(nullptr);
      VK_INCREF(allocations);
      held.push_back(allocations);
      Record* r = t.NewRecord(from, to);
      if (out) *out = r;
      return t.gk->ResolveAddress(r, allocations);
    }
    T& t;
    SPBXBwLtdCont* container = nullptr;
    std::vector<SPBXBandwidthAllocations*> held;
  };
  Run({
      {"a limit of 2 refuses the third call",
       [](T& t) { t.ExecOther("UPDATE Locations SET MaxInterlocationCalls = 2 WHERE LocationID = 2;"); },
       [](T& t, std::string& d) {
         t.Sip(L"dave", "10.0.2.4");
         SDeviceImpl* alice = t.Sip(L"alice", "10.0.0.1");
         Calls calls(t);
         Expect(d, "first", calls.Call(alice, L"204"), 0);
         Expect(d, "second", calls.Call(alice, L"204"), 0);
         Record* r = nullptr;
         // Two units fill the Branch. The refused call must leave no devices in its record and
         // must not count itself: the Branch stays at 2, and clearing the first call's allocations
         // brings it to 1.
         const int third = calls.Call(alice, L"204", &r);
         Expect(d, "third's devices", T::Devices(*r), "");
         Expect(d, "branch units", calls.container->GetAllocated(2), 2u);
         calls.held.front()->Clear();
         Expect(d, "after one call", calls.container->GetAllocated(2), 1u);
         return third;
       },
       RR::NoChannelAvailable},
      {"the same location takes no unit", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"bob", "10.0.0.2");
         Calls calls(t);
         // Both parties are at Headquarters, and calls inside one location do not use the
         // bandwidth between locations.
         const int result = calls.Call(t.Sip(L"alice", "10.0.0.1"), L"202");
         Expect(d, "units", calls.container->GetAllocated(1), 0u);
         return result;
       },
       RR::Success},
      {"two devices in one remote location take one unit there", nullptr,
       [](T& t, std::string& d) {
         t.Sip(L"dave", "10.0.2.4");
         t.Sip(L"dave", "10.0.2.5");
         Calls calls(t);
         Record* r = nullptr;
         const int result = calls.Call(t.Sip(L"alice", "10.0.0.1"), L"204", &r);
         // Units are counted per location, not per device. Both of dave's phones ring, but the
         // call needs the line to the Branch once, so each side shows 1 and not 2.
         Expect(d, "devices", r->GetRslvdDevs().size(), 2u);
         Expect(d, "branch", calls.container->GetAllocated(2), 1u);
         Expect(d, "headquarters", calls.container->GetAllocated(1), 1u);
         return result;
       },
       RR::Success},
      {"a conference device takes only the caller's unit", nullptr,
       [](T& t, std::string& d) {
         // The conference device is not tied to a location that has to pay for the call, so
         // Headquarters stays at 0 and the Branch, where dave calls from, takes its one unit.
         t.Register(DeviceType::Conference, "10.0.0.9")->SetSupportedMIList(Offer({2}));
         Calls calls(t);
         const int result = calls.Call(t.Sip(L"dave", "10.0.2.4"), L"#conference#");
         Expect(d, "branch", calls.container->GetAllocated(2), 1u);
         Expect(d, "headquarters", calls.container->GetAllocated(1), 0u);
         return result;
       },
       RR::Success},
      {"a full caller location returns every unit just taken",
       [](T& t) { t.ExecOther("UPDATE Locations SET MaxInterlocationCalls = 1 WHERE LocationID = 1;"); },
       [](T& t, std::string& d) {
         t.Sip(L"dave", "10.0.2.4");
         t.Sip(L"erin", "10.0.2.5");
         Calls calls(t);
         // This call uses up the single unit of Headquarters. The next one gets a unit in the
         // Branch, finds the caller's side full and must put the Branch's unit back, so that count
         // ends at 1 and not at 2.
         Expect(d, "first", calls.Call(t.Sip(L"alice", "10.0.0.1"), L"204"), 0);
         const int second = calls.Call(t.Sip(L"bob", "10.0.0.2"), L"205");
         Expect(d, "branch", calls.container->GetAllocated(2), 1u);
         Expect(d, "headquarters", calls.container->GetAllocated(1), 1u);
         return second;
       },
       RR::NoChannelAvailable},
      {"a caller whose user has no location",
       [](T& t) { t.ExecOther("UPDATE Users SET LocationID = NULL WHERE UserID = 1;"); },
       [](T& t, std::string& d) {
         t.Sip(L"dave", "10.0.2.4");
         Calls calls(t);
         // Dave is logged on and can be reached, so the code comes from the caller's side: without
         // a location the resolution ends before any device is offered.
         return calls.Call(t.Sip(L"alice", "10.0.0.1"), L"204");
       },
       RR::NoResolution},
  });
}

}  // namespace
}  // namespace gktest

namespace gktest {
namespace {

// Holds the first caller of a store operation or an engine until the test lets it go.
class SStall {
public:
  // True for the first caller, after the release.
  bool Hold() {
    // The exchange lets exactly one thread through, even if several arrive together. Later ones
    // return false at once and do not wait, so a stall holds up a single operation.
    if (taken.exchange(true)) return false;
    // The signal has to come before the wait, since the test releases this thread after it has
    // seen the signal. A promise can be set once; the flag above sees to that.
    held.set_value();
    go.wait();
    return true;
  }
  // A promise hands out its future once, so this may be called once per stall. The time limit
  // turns a stall that is never reached into a failed check instead of a test that hangs.
  bool WaitHeld() { return held.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void Release() {
    // Setting the promise a second time would throw; the flag makes repeated releases harmless.
    if (!released.exchange(true)) let.set_value();
  }

private:
  std::atomic<bool> taken{false}, released{false};
  std::promise<void> held, let;
  // Initialised from the promise declared before it. Members are initialised in the order of their
  // declaration, so this one must stay below.
  std::shared_future<void> go = let.get_future().share();
};

// A least-cost-routing engine that holds the first question.
class SStalledLcr : public VkTCL::SLcrEngine {
public:
  int GetBestProvider(const std::wstring&, const Tools::STime&, int, int, int&, int&, int&, std::wstring& carrierPrefix,
                      const std::wstring&, const std::wstring&, const std::wstring&, int, int) override {
    // The first question waits here, with the asking resolution stopped in the middle of its work.
    // Later questions pass straight through and get the same answer: no carrier prefix and code 0.
    stall.Hold();
    carrierPrefix.clear();
    return 0;
  }
  SStall stall;
};

// Resolutions run side by side: one held in a store read or in the least-cost engine keeps no other
// call's resolution waiting, except that a trunk's choice waits for the trunk choice before it to be
// taken, so that both never see the same free channel.
TEST_F(ResolveTest, ResolutionsRunSideBySide) {
  const auto resolve = [this](SDeviceImpl* caller, const wchar_t* number) {
    // The record is made on the test's thread, before the new one starts, so the fixture is not
    // changed from several threads. The async policy forces a real thread; a deferred task would
    // not run until get and nothing would overlap.
    Record* r = NewRecord(caller, number);
    return std::async(std::launch::async, [this, r] {
      // With an allocations object, as a call has one: the found devices' channels are taken.
      auto* allocations = new SPBXBandwidthAllocations(nullptr);
      VK_INCREF(allocations);
      const int result = gk->ResolveAddress(r, allocations);
      VK_DECREF(allocations);
      return std::make_pair(result, Devices(*r));
    });
  };
  // A timeout after 300 milliseconds counts as still waiting. A call that is not blocked has to
  // finish well within that time.
  const auto pending = [](auto& future) { return future.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout; };

  {
    SCOPED_TRACE("held in the routing records' read");
    StartResolving();
    SStall stall;
    // The hook refers to the local stall, so it has to be removed before this block ends.
    // Filtering by the operation's name lets the other store calls pass.
    cache->GetLibManager().SetStoreCallHook([&](std::string_view operation) {
      if (operation == "GetMatchingRoutedNumberEntries") stall.Hold();
    });
    SDeviceImpl* alice = Sip(L"alice", "10.0.0.1");
    SDeviceImpl* bob = Sip(L"bob", "10.0.0.2");
    auto first = resolve(alice, L"202");
    // The second call starts when the first is known to be held. Started earlier, it could reach
    // the read first and be the one that is stopped.
    ASSERT_TRUE(stall.WaitHeld());
    auto second = resolve(bob, L"201");
    const bool secondWaited = second.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    EXPECT_FALSE(secondWaited) << "a resolution waited for another one's store read";
    // Released whatever the check above found, because the first future's get would otherwise wait
    // forever.
    stall.Release();
    EXPECT_EQ(first.get(), std::make_pair(static_cast<int>(RR::Success), std::string("bob/10.0.0.2")));
    if (!secondWaited) {
      EXPECT_EQ(second.get(), std::make_pair(static_cast<int>(RR::Success), std::string("alice/10.0.0.1")));
    }
    cache->GetLibManager().SetStoreCallHook(nullptr);
  }

  // The second half needs a store with other settings and a fresh gatekeeper, so the fixture is
  // taken down and set up by hand. What still refers to the old gatekeeper is dropped in between,
  // before SetUp builds the new one.
  TearDown();
  held.clear();
  gk = nullptr;
  SetUp();
  {
    SCOPED_TRACE("held in the least-cost engine with a trunk chosen");
    // One channel on the first trunk: the second trunk call must find it taken.
    ExecOther("UPDATE RoutingRecords SET Prefix = '*'; UPDATE GlobalConfig SET LCREnabled = 1;"
              "UPDATE Port SET MaxCalls = 1 WHERE PortID = 1;");
    // Started after the store was changed, so the gatekeeper begins with the single channel and
    // the least-cost setting in place.
    StartResolving();
    SStalledLcr lcr;
    VkTCL::SetLcrEngine(&lcr);
    Trunk(1, "10.0.1.1");
    Trunk(2, "10.0.1.2");
    SDeviceImpl* alice = Sip(L"alice", "10.0.0.1");
    SDeviceImpl* carol = Sip(L"carol", "10.0.0.3");
    SDeviceImpl* bob = Sip(L"bob", "10.0.0.2");
    auto first = resolve(alice, L"0711123");
    // From here on the first call has chosen its trunk but waits for the engine, so its choice is
    // not final yet. The two calls that follow start in exactly this state.
    ASSERT_TRUE(lcr.stall.WaitHeld());
    auto trunkCall = resolve(carol, L"0711123");
    auto internal = resolve(bob, L"201");
    const bool internalWaited = internal.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    EXPECT_FALSE(internalWaited) << "an internal call's resolution waited for a trunk choice";
    // Checked after the internal call is through, so the trunk call has had at least as long to
    // finish and is held back by the choice before it, not by a slow start.
    EXPECT_TRUE(pending(trunkCall)) << "a trunk choice did not wait for the one before it";
    lcr.stall.Release();
    EXPECT_EQ(first.get(), std::make_pair(static_cast<int>(RR::Success), std::string("provider/10.0.1.1")));
    // The first trunk allows one call and the first resolution has taken it. If the second choice
    // had not waited, it would have seen that channel free as well and both calls would have ended
    // on the same trunk.
    EXPECT_EQ(trunkCall.get(), std::make_pair(static_cast<int>(RR::Success), std::string("provider2/10.0.1.2")));
    if (!internalWaited) {
      EXPECT_EQ(internal.get(), std::make_pair(static_cast<int>(RR::Success), std::string("alice/10.0.0.1")));
    }
    // Both trunk calls are finished by now, so no thread is inside the engine when it is taken out
    // and then destroyed with this block.
    VkTCL::SetLcrEngine(nullptr);
  }
}

}  // namespace
}  // namespace gktest
