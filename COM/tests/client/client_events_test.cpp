// The event object: records converted per sink version, delivery in queue order, sink replacement,
// failures reported to the firing object, and a refusal by the sink that is never retried.
#include "ClientTestSupport.h"

namespace {

using namespace ClientTest;

SClEventRecord Record(int32_t type, uint32_t word4 = 0) {
  SClEventRecord r;
  r.type = type;
  r.SetWord(4, word4);
  return r;
}

TEST(ClientEventConversion, EachVersionCarriesItsTypesAndFields) {
  struct Case {
    int version;
    int32_t type;
    uint32_t word4;
    bool delivered;
    uint32_t expectWord4;
  };
  const Case cases[] = {
      {1, SClETCallDisconnected, 12, true, 3},          // reasons above 11 become 3
      {1, SClETCallDisconnected, 0x8000000Cu, true, 0x8000000Cu},  // with bit 31 they pass
      {2, SClETCallDisconnected, 12, true, 12},
      {1, SClETStatusIndication, 5, false, 0},
      {2, SClETStatusIndication, 5, true, 5},
      {2, SClETTransferInfo, 0, false, 0},
      {3, SClETTransferAck, 1, true, 1},
      {3, SClETInfoMsg, 0, false, 0},
      {7, SClETDTMFDial, 0, true, 0},
      {7, SClETSetEvtItf, 0, false, 0},
      {1, SClETUserDataChanged, 9, true, 0},  // the type code alone
      {2, SClETUserDataChanged, 9, true, 0},
      {3, SClETUserDataChanged, 9, true, 9},
  };
  for (const Case& c : cases) {
    auto converted = SClEventImpl::Convert(Record(c.type, c.word4), c.version);
    ASSERT_EQ(converted.has_value(), c.delivered) << "version " << c.version << " type " << c.type;
    if (converted) {
      EXPECT_EQ(converted->Word(4), c.expectWord4) << "version " << c.version << " type " << c.type;
    }
  }
  // CallConnected loses its destination entity below version 7; IncomingCall has its own shape in 1.
  SClEventRecord connected = Record(SClETCallConnected);
  connected.SetWord(44, 77);
  EXPECT_EQ(SClEventImpl::Convert(connected, 3)->Word(44), 0u);
  EXPECT_EQ(SClEventImpl::Convert(connected, 7)->Word(44), 77u);
  SClEventRecord incoming = Record(SClETIncomingCall, 1);
  incoming.SetText(20, L"100");
  incoming.SetText(28, L"200");
  incoming.SetWord(36, 1);
  const SClEventRecord one = *SClEventImpl::Convert(incoming, 1);
  EXPECT_EQ(one.Word(4), 0u);
  EXPECT_EQ(one.texts[SClWord(16)], L"100");
  EXPECT_EQ(one.texts[SClWord(24)], L"200");
  EXPECT_EQ(one.Word(28), 1u);
  EXPECT_EQ(SClEventImpl::SinkVersion(ICl3Event::Iid), 3);
  EXPECT_EQ(SClEventTypeString(22), std::string("<unknown>"));
}

TEST(ClientEventConversion, ClientIdentificationsThatKeepTheirProxy) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"PhoneMgr 3.1", true},           {L"lorvida/2", true},
      {L"2003/12/1", true},              {L"dexor.exe;Windows XP", true},
      {L"dexor.exe;windows 2000", true}, {L"dexor.exe;Windows 98", false},
      {L"dexor.exe;Windows ME", false},  {L"dexor.exe", false},
      {L"other client", false},
  };
  for (const auto& [id, keeps] : cases) {
    const std::wstring text = id;
    EXPECT_EQ(SClEventImpl::KeepsProxySecurity(&text), keeps) << Tools::WideToUtf8(text);
  }
  EXPECT_FALSE(SClEventImpl::KeepsProxySecurity(nullptr));
}

class ClientEvents : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(ClientCom::CreateEventImpl(ICl3EventImpl::Iid, events.PutVoid()))); }
  // The event object goes with the test: its delivery has let it go first.
  void TearDown() override {
    auto* object = static_cast<SClEventImpl*>(events.Get());
    EXPECT_TRUE(Eventually([&] { return object->GetRefCount() == 1; }));
    events.Reset();
    WaitForIdlePool();
  }
  HRESULT Fire(const SClEventRecord& record, ICl6EventErrorNotifier* notifier = nullptr) {
    Com::SComPtr<ICl6EventImpl> fire;
    EXPECT_TRUE(SUCCEEDED(events->QueryInterface(ICl6EventImpl::Iid, fire.PutVoid())));
    return fire->FireEvent(&record, ICl6EventErrorNotifier::Iid, notifier, 0);
  }
  uint32_t Advise(IUnknown* sink, REFIID riid) {
    uint32_t cookie = 0;
    EXPECT_EQ(events->SetEventInterface(riid, sink, nullptr, &cookie), S_OK);
    return cookie;
  }

  Com::SComPtr<ICl3EventImpl> events;
  SinkLog log;
};

TEST_F(ClientEvents, DeliveredInOrderAndASinkReplacesTheOneBefore) {
  auto first = Com::MakeObject<Sink7>(log);
  auto second = Com::MakeObject<Sink2>(log);
  Advise(first.Get(), ICl7Event::Iid);
  // 1,000 events for a client that is slow to take the first: they wait in the queue, none is
  // dropped, the order holds.
  log.delayMs = 300;
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(Fire(Record(SClETCallHold, i)), S_OK);
  Advise(second.Get(), ICl2Event::Iid);
  ASSERT_EQ(Fire(Record(SClETStatusIndication, 42)), S_OK);
  log.delayMs = 0;
  ASSERT_TRUE(log.WaitFor(1001));
  const std::vector<SSeen> seen = log.Events();
  ASSERT_EQ(seen.size(), 1001u);
  for (uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(seen[i].version, 7);
    EXPECT_EQ(seen[i].words[0], i);
  }
  EXPECT_EQ(seen[1000].version, 2);
  EXPECT_EQ(seen[1000].type, SClETStatusIndication);

  // A release with an unknown cookie is answered S_OK; the registered sink stays.
  EXPECT_EQ(events->ReleaseEventInterface(12345), S_OK);
  ASSERT_EQ(Fire(Record(SClETForcedLogOff)), S_OK);
  ASSERT_TRUE(log.WaitFor(1002));
  EXPECT_EQ(events->SetEventInterface(IClPhone::Iid, second.Get(), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(Fire(Record(SClETForcedLogOff)), S_OK);
  Com::SComPtr<ICl6EventImpl> fire;
  ASSERT_EQ(events->QueryInterface(ICl6EventImpl::Iid, fire.PutVoid()), S_OK);
  const SClEventRecord r = Record(SClETServerDown);
  EXPECT_EQ(fire->FireEvent(&r, IClPhone::Iid, nullptr, 0), E_INVALIDARG);
}

TEST_F(ClientEvents, FailuresReachTheFiringObjectAndARefusalIsNotRetried) {
  auto sink = Com::MakeObject<Sink7>(log);
  auto notifier = Com::MakeObject<Notifier>();
  // No sink yet: only IncomingCall is reported back.
  ASSERT_EQ(Fire(Record(SClETServerDown), notifier.Get()), S_OK);
  ASSERT_EQ(Fire(Record(SClETIncomingCall), notifier.Get()), S_OK);
  ASSERT_TRUE(Eventually([&] { return notifier->Failures().size() == 1; }));
  EXPECT_EQ(notifier->Failures()[0], std::make_pair(int32_t{SClETIncomingCall}, E_NOINTERFACE));

  Advise(sink.Get(), ICl7Event::Iid);
  struct Case {
    HRESULT answer;
    bool reported;
  };
  const Case cases[] = {{RPC_E_DISCONNECTED, true}, {MakeHResult(1722), true}, {HRESULT_FROM_WIN32(1722), false},
                        {E_ACCESSDENIED, false}, {E_FAIL, false}};
  size_t expectSeen = 0, expectFailures = 1;
  for (const Case& c : cases) {
    log.answer = c.answer;
    ASSERT_EQ(Fire(Record(SClETCallHold), notifier.Get()), S_OK);
    // The sink is asked once, also when it refused (no second attempt with less security).
    ASSERT_TRUE(log.WaitFor(++expectSeen));
    if (c.reported) ++expectFailures;
    ASSERT_TRUE(Eventually([&] { return notifier->Failures().size() == expectFailures; })) << std::hex << c.answer;
  }
  ASSERT_EQ(Fire(Record(SClETCallHold, 99), notifier.Get()), S_OK);
  ASSERT_TRUE(log.WaitFor(expectSeen + 1));
  EXPECT_EQ(log.Events().size(), expectSeen + 1);
  EXPECT_EQ(notifier->lowered.load(), 0);
}

}  // namespace
