// The ASN.1 runtime: encode and decode of an H.245 masterSlaveDetermination-shaped PDU, of octet
// strings beside memcpy of the same size, of a 100-element SEQUENCE OF, and of a record of every kind;
// the generated H.245 classes: the PDUs the stack sends decoded from received octets and encoded
// again, and fresh values made; allocations per operation counted with a replaced global operator new.
#include "AsnTestTypes.h"
#include "H225Pdus.h"
#include "H245Pdus.h"
#include "asn/AOC.h"
#include "BenchMain.h"
#include "CountingAllocator.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace AsnTest;

namespace {

void CountAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] =
      static_cast<double>(TarvoBench::Allocations() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

MultimediaSystemControlMessage Msd() { return MasterSlavePdu(50, 1193046); }

// A fresh stream per PDU, as a sender makes one.
void BM_MsdEncode(benchmark::State& state) {
  const auto pdu = Msd();
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    SPerStream s;
    pdu.Encode(s);
    s.CompleteEncoding();
    benchmark::DoNotOptimize(s.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_MsdEncode);

// A fresh value per PDU, decoded from a received buffer: only the chosen alternatives are made.
void BM_MsdDecode(benchmark::State& state) {
  SPerStream s(EncodePer(Msd()));
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    MultimediaSystemControlMessage pdu;
    s.ResetDecoder();
    if (!pdu.Decode(s)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pdu.GetObjectPtr());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_MsdDecode);

void BM_Memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<unsigned char> from(n, 0x5A), to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(16000);

void BM_OctetStringEncode(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  SAsnOctetString value;
  value.SetValue(std::vector<unsigned char>(n, 0x5A));
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    SPerStream s;
    value.Encode(s);
    s.CompleteEncoding();
    benchmark::DoNotOptimize(s.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_OctetStringEncode)->Arg(1024)->Arg(16000);

// One stream emptied and used again (its buffer keeps its size), as a connection's sender may.
void BM_OctetStringEncodeReused(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  SAsnOctetString value;
  value.SetValue(std::vector<unsigned char>(n, 0x5A));
  SPerStream s;
  const std::vector<unsigned char> none;
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    s.SetData(none);
    value.Encode(s);
    s.CompleteEncoding();
    benchmark::DoNotOptimize(s.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_OctetStringEncodeReused)->Arg(1024)->Arg(16000);

// The value is reused, as a member of a message decoded again keeps its storage.
void BM_OctetStringDecode(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  SAsnOctetString value;
  value.SetValue(std::vector<unsigned char>(n, 0x5A));
  SPerStream s(EncodePer(value));
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    s.ResetDecoder();
    if (!value.Decode(s)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(value.GetValue().data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_OctetStringDecode)->Arg(1024)->Arg(16000);

void BM_SequenceOf100Encode(benchmark::State& state) {
  ByteArray list;
  list.SetSize(100);
  for (size_t i = 0; i < 100; ++i) static_cast<SAsnInteger&>(list[i]).SetValue(unsigned(i));
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    SPerStream s;
    list.Encode(s);
    s.CompleteEncoding();
    benchmark::DoNotOptimize(s.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_SequenceOf100Encode);

void BM_SequenceOf100Decode(benchmark::State& state) {
  ByteArray list;
  list.SetSize(100);
  SPerStream s(EncodePer(list));
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    ByteArray back;
    s.ResetDecoder();
    if (!back.Decode(s)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.GetSize());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_SequenceOf100Decode);

void BM_RecordEncode(benchmark::State& state) {
  const Record r = Record::Sample();
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    SPerStream s;
    r.Encode(s);
    s.CompleteEncoding();
    benchmark::DoNotOptimize(s.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_RecordEncode);

void BM_RecordDecode(benchmark::State& state) {
  SPerStream s(EncodePer(Record::Sample()));
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    Record r;
    s.ResetDecoder();
    if (!r.Decode(s)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r.flag.GetValue());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_RecordDecode);

// The worst input of its size: 32 KiB announcing 16384 lists of 16383 NULLs, refused once the
// decode's budget of values runs out.
void BM_ListOfListsRefused(benchmark::State& state) {
  std::vector<unsigned char> octets;
  for (int i = 0; i < 16384; ++i) octets.insert(octets.end(), {0xBF, 0xFF});
  SPerStream s(octets);
  for (auto _ : state) {
    ArrayOf<ArrayOf<SAsnNull>> many;
    s.ResetDecoder();
    if (many.Decode(s)) state.SkipWithError("decoded");
  }
}
BENCHMARK(BM_ListOfListsRefused)->Unit(benchmark::kMillisecond);

// The generated H.245 classes. Each PDU is decoded into a new value, as a received one is, and
// encoded into a new stream, as an answer goes out.
// A received message decoded into a new value of its root class and encoded again.
template <class Root>
void DecodeEncodeRoot(benchmark::State& state, unsigned tag, const std::vector<std::vector<unsigned char>>& messages) {
  std::vector<SPerStream> received;
  size_t octets = 0;
  for (const auto& m : messages) {
    received.emplace_back(m);
    octets += m.size();
  }
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    for (SPerStream& in : received) {
      Root value(tag, 0);
      in.ResetDecoder();
      if (!value.Decode(in)) state.SkipWithError("decode failed");
      SPerStream out;
      value.Encode(out);
      out.CompleteEncoding();
      benchmark::DoNotOptimize(out.data());
    }
  }
  CountAllocations(state, before);
  state.counters["octets"] = double(octets);
  state.counters["messages_per_s"] =
      benchmark::Counter(double(messages.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void DecodeEncode(benchmark::State& state, const std::vector<std::vector<unsigned char>>& pdus) {
  DecodeEncodeRoot<H245_MultimediaSystemControlMessage>(state, 0, pdus);
}

std::vector<unsigned char> Built(void (*build)(H245_MultimediaSystemControlMessage&)) {
  H245_MultimediaSystemControlMessage pdu(0, 0);
  build(pdu);
  return EncodePer(pdu);
}

// The stack's capability set: six audio codecs, T.38 over UDP and TCP, two user input capabilities.
void BM_H245TcsDecodeEncode(benchmark::State& state) { DecodeEncode(state, {Built(H245Test::BuildTcs)}); }
BENCHMARK(BM_H245TcsDecodeEncode);

// An audio channel with its H.225.0 parameters and the acknowledgement with both media addresses.
void BM_H245OlcAndAckDecodeEncode(benchmark::State& state) {
  DecodeEncode(state, {Built(H245Test::BuildOlc), Built(H245Test::BuildOlcAck)});
}
BENCHMARK(BM_H245OlcAndAckDecodeEncode);

void BM_H245MsdDecodeEncode(benchmark::State& state) {
  DecodeEncode(state, {Built([](H245_MultimediaSystemControlMessage& pdu) {
                 auto& msd = H245Test::Request<H245_MasterSlaveDetermination>(
                     pdu, H245_RequestMessage::e_masterSlaveDetermination);
                 msd.terminalType.SetValue(60);
                 msd.statusDeterminationNumber.SetValue(1193046);
               })});
}
BENCHMARK(BM_H245MsdDecodeEncode);

// Fresh values: a PDU (a CHOICE without a value) and a capability set with its bounded lists.
void BM_H245FreshPdu(benchmark::State& state) {
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    H245_MultimediaSystemControlMessage pdu(0, 0);
    benchmark::DoNotOptimize(&pdu);
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_H245FreshPdu);

void BM_H245FreshTcs(benchmark::State& state) {
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    H245_TerminalCapabilitySet tcs(16, 0);
    benchmark::DoNotOptimize(&tcs);
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_H245FreshTcs);

template <class Root>
std::vector<unsigned char> BuiltRoot(unsigned tag, const std::function<void(Root&)>& build) {
  Root value(tag, 0);
  build(value);
  return EncodePer(value);
}

// The Setup the stack sends: aliases, addresses, vendor, three fast-start proposals.
void BM_H225SetupDecodeEncode(benchmark::State& state) {
  DecodeEncodeRoot<H225_H323_UserInformation>(
      state, 16, {BuiltRoot<H225_H323_UserInformation>(16, H225Test::BuildSetup)});
}
BENCHMARK(BM_H225SetupDecodeEncode);

// A registered phone's renewal and its confirmation.
void BM_H225LightweightRrqAndRcf(benchmark::State& state) {
  DecodeEncodeRoot<H225_RasMessage>(
      state, 0,
      {BuiltRoot<H225_RasMessage>(0, [](H225_RasMessage& m) { H225Test::BuildRrq(m, true); }),
       BuiltRoot<H225_RasMessage>(0, H225Test::BuildRcf)});
}
BENCHMARK(BM_H225LightweightRrqAndRcf);

void BM_H225ReleaseCompleteDecodeEncode(benchmark::State& state) {
  DecodeEncodeRoot<H225_H323_UserInformation>(
      state, 16,
      {BuiltRoot<H225_H323_UserInformation>(
          16, [](H225_H323_UserInformation& i) {
            H225Test::BuildReleaseComplete(i, H225_ReleaseCompleteReason::e_undefinedReason);
          })});
}
BENCHMARK(BM_H225ReleaseCompleteDecodeEncode);

void BM_H225FreshSetupUuie(benchmark::State& state) {
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    H225_Setup_UUIE setup(16, 0);
    benchmark::DoNotOptimize(&setup);
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_H225FreshSetupUuie);

// Advice of charge: an AOC-D in currency units built, and read back.
void BM_AocEncode(benchmark::State& state) {
  const uint64_t before = TarvoBench::Allocations();
  std::vector<unsigned char> facility;
  for (auto _ : state) {
    SAOC codec(1);
    if (!codec.EncodeAOC(facility, 33, L"EUR", 1, 2.5)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(facility.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_AocEncode);

void BM_AocDecode(benchmark::State& state) {
  std::vector<unsigned char> facility;
  SAOC(1).EncodeAOC(facility, 33, L"EUR", 1, 2.5);
  const uint64_t before = TarvoBench::Allocations();
  for (auto _ : state) {
    SAOC codec(1);
    std::wstring currency;
    int32_t amount = 0;
    double multiplier = 1;
    bool total = false;
    if (!codec.DecodeAOC(facility, currency, amount, multiplier, total)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(amount);
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_AocDecode);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
