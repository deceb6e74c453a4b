// Wave traces of the processing: the file's name and place, its growth per frame, and which
// connections the "MsWavTrace" setting selects.
#include "PlayFixtures.h"
#include "ProcTestSupport.h"
#include "ThreadTestSupport.h"

#include "velklib/Home.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

using namespace ProcTest;
using Media::SProcessingWaveTrace;

namespace {

// The audio bytes and channels of a written trace file.
std::pair<unsigned, unsigned> TraceFile(const std::string& path) {
  Tools::SWaveFile file;
  Tools::SWaveFormat format;
  unsigned dataSize = 0, dataOffset = 0;
  if (!file.OpenRead(Tools::Utf8ToWide(path), format, &dataSize, &dataOffset)) return {0, 0};
  return {dataSize, format.GetChannels()};
}

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

TEST(WaveTrace, ReceiveSideFileNamedAndGrowingPerFrame) {
  const int level = Tools::TraceGetModuleLevel(Media::ProcessingWaveTraceModule());
  Tools::TraceSetModuleLevel(Tools::TraceInfo, Media::ProcessingWaveTraceModule());
  std::string path;
  {
    ScriptBuffer out(nullptr);
    ProcEndpoint ep(SMediaEndpoint::Rtp);
    ASSERT_TRUE(ep.Add(&out, 1));
    ep.proc->Activate();
    int16_t frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = int16_t(i * 10);
    for (int f = 0; f < 3; ++f) ASSERT_TRUE(ep.proc->ReceiveOnce(frame, 160, f * 20, SSoundDescription::NoSilence));
    path = ep.proc->ReceiveTrace().Path();
    EXPECT_EQ(ep.proc->ReceiveTrace().WrittenBytes(), 3u * 640);
    char id[16];
    std::snprintf(id, sizeof id, "%08x", ep.GetId());
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(std::string("_0x") + id + "_ApRx_0x[0-9a-f]{8}_[0-9]+_SRtpEndpoint\\.wav")))
        << name;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(Tools::Plat::TraceFolder()));
  }
  Tools::TraceSetModuleLevel(level, Media::ProcessingWaveTraceModule());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TraceFile(path), std::make_pair(3u * 640, 2u));
  std::remove(path.c_str());
}

// A frame longer than the side buffer traces its first 512 samples; a trace folder that cannot be
// made leaves the member closed and is tried again at the next write.
TEST(WaveTrace, LongFramesAndAnUnwritableFolder) {
  std::vector<int16_t> frame(600, 7);
  {
    SProcessingWaveTrace trace("ApTx", 1, &frame, SMediaEndpoint::Rtp);
    EXPECT_FALSE(trace.KeepBefore(frame.data(), 600));
    ASSERT_TRUE(trace.WritePairs(frame.data(), 600));
    EXPECT_EQ(trace.WrittenBytes(), 512u * 4);
    std::remove(trace.Path().c_str());
  }
  const std::string blocked = std::filesystem::temp_directory_path() / ("tarvo_blocked_" + std::to_string(::getpid()));
  { std::ofstream(blocked) << "a file where the folder should be"; }
  ThreadTest::SetMachineString("Tracing", "LogFile", blocked + "/trace.log");
  {
    SProcessingWaveTrace trace("ApRx", 1, &frame, SMediaEndpoint::Rtp);
    trace.KeepBefore(frame.data(), 160);
    EXPECT_FALSE(trace.WritePairs(frame.data(), 160));
    EXPECT_FALSE(trace.IsOpen());
    EXPECT_FALSE(trace.WritePairs(frame.data(), 160));
  }
  ThreadTest::SetMachineString("Tracing", "LogFile", "");
  std::remove(blocked.c_str());
}

TEST(WaveTrace, ConnectionSelection) {
  struct Row {
    const char* value;
    const char* calling;
    const char* called;
    const char* ip;
    bool selected;
  } rows[] = {
      {"ap:471", "471", "300", "", true},      {"ap:471", "300", "471", "", true},
      {"ap:471", "300", "301", "", false},     {"ap;301->471", "301", "471", "", true},
      {"ap;301->471", "471", "301", "", false}, {"ap,192.168.1.20", "", "", "192.168.1.20", true},
      {"ap,192.168.1.20", "", "", "192.168.1.21", false}, {"ap:12a3", "123", "", "", true},
      {"ap:10.0.0.1", "10001", "", "", false}, {"", "471", "471", "", false},
      {"ap:471", "", "", "", false},
  };
  for (const Row& row : rows) {
    SProcessingWaveTrace::SSelection wanted;
    EXPECT_EQ(SProcessingWaveTrace::SelectsConnection(row.value, row.calling, row.called, row.ip, &wanted), row.selected)
        << row.value << " " << row.calling << "->" << row.called << " " << row.ip;
    EXPECT_EQ(wanted.apTrace, *row.value != 0);
  }
  SProcessingWaveTrace::SSelection wanted;
  ASSERT_TRUE(SProcessingWaveTrace::SelectsConnection("TestMode,LEC;301->471", "301", "471", "", &wanted));
  EXPECT_TRUE(wanted.lecTestMode && wanted.lecTrace && !wanted.apTrace);
  EXPECT_EQ(wanted.part, "301->471");
}

// The setting reaches the processing through the address and numbers its endpoint holds when the
// processing is built: a selected connection writes its receive trace without the trace level.
TEST(WaveTrace, SettingSelectsByTheEndpointsAddressAndNumbers) {
  struct Row {
    const char* value;
    Connection connection;
    bool traced;
  } rows[] = {
      {"ap:471", {"", "301", "471"}, true},
      {"ap;301->471", {"", "301", "471"}, true},
      {"ap;301->471", {"", "471", "301"}, false},
      {"ap,192.168.1.20", {"192.168.1.20", "", ""}, true},
      {"ap,192.168.1.20", {"192.168.1.21", "301", "471"}, false},
      {"lec:471", {"", "301", "471"}, false},  // selected, but no processing trace named
  };
  for (const Row& row : rows) {
    ThreadTest::SetMachineString("Tracing", "MsWavTrace", row.value);
    ScriptBuffer out(nullptr);
    ProcEndpoint ep(SMediaEndpoint::Rtp, false, Media::SAudioProcessing::SOptions(), row.connection);
    ASSERT_TRUE(ep.Add(&out, 1));
    ep.proc->Activate();
    int16_t frame[160] = {};
    ASSERT_TRUE(ep.proc->ReceiveOnce(frame, 160, 0, SSoundDescription::NoSilence));
    EXPECT_EQ(ep.proc->ReceiveTrace().WrittenBytes(), row.traced ? 640u : 0u) << row.value;
    std::remove(ep.proc->ReceiveTrace().Path().c_str());
  }
  ThreadTest::SetMachineString("Tracing", "MsWavTrace", "");
}

// A line canceller (ISDN endpoint, echo mode 2) with "MsLecWav" at 5 sends the test signal from the
// trace folder, looping over its data, and writes its input and output traces, numbered after the
// processing's own.
TEST(WaveTrace, LineCancellerTracesAndTestSignal) {
  const std::string folder = Tools::Plat::TraceFolder();
  std::filesystem::create_directories(folder);
  const std::string signalPath = folder + "/LecTestMode.wav";
  std::vector<int16_t> signal(400);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = int16_t(1000 + 7 * i);
  WriteWav(signalPath, 1, 1, 8000, 16, Pcm(signal));
  const unsigned lecWav = Tools::TraceRegisterModule("MsLecWav  ", Tools::TraceError);
  ASSERT_NE(lecWav, 0u);
  const int level = Tools::TraceGetModuleLevel(lecWav);
  Tools::TraceSetModuleLevel(5, lecWav);
  std::string rxPath, txPath, apPath;
  {
    ScriptBuffer out(nullptr);
    ProcEndpoint ep(SMediaEndpoint::Isdn);
    ASSERT_TRUE(ep.proc->HasLineCanceller());
    ep.SetEchoMode(2);
    ASSERT_TRUE(ep.Add(&out, 1));
    ep.proc->Activate();
    // Frames start at 0, 160, then 0 again (320 + 320 bytes reach the end of 800); the concealment's
    // history delays what it passes by 30 samples.
    std::vector<int16_t> expected(30, 0), sent;
    for (size_t start : {0, 160, 0}) expected.insert(expected.end(), signal.begin() + long(start), signal.begin() + long(start) + 160);
    for (int f = 0; f < 3; ++f) {
      int16_t frame[160];
      int count = 0;
      SSoundDescription d;
      ASSERT_TRUE(ep.proc->TransmitOnce(frame, &count, &d, false));
      ASSERT_EQ(count, 160);
      sent.insert(sent.end(), frame, frame + 160);
    }
    expected.resize(sent.size());
    EXPECT_EQ(sent, expected);
    int16_t heard[160];
    std::fill(heard, heard + 160, int16_t(300));
    for (int f = 0; f < 2; ++f) ASSERT_TRUE(ep.proc->ReceiveOnce(heard, 160, f * 20, SSoundDescription::NoSilence));
    EXPECT_EQ(ep.proc->LecReceiveTrace().WrittenBytes(), 2u * 640);
    EXPECT_EQ(ep.proc->LecTransmitTrace().WrittenBytes(), 2u * 640);  // from the frame after the first reference
    rxPath = ep.proc->LecReceiveTrace().Path();
    txPath = ep.proc->LecTransmitTrace().Path();
    apPath = ep.proc->ReceiveTrace().Path();
  }
  Tools::TraceSetModuleLevel(level, lecWav);
  const std::regex numbered(".*_(Ap|Lec)(Rx|Tx)_0x[0-9a-f]{8}_([0-9]+)_SIsdnEndpoint\\.wav");
  std::smatch ap, rx, tx;
  ASSERT_TRUE(std::regex_match(apPath, ap, numbered)) << apPath;
  ASSERT_TRUE(std::regex_match(rxPath, rx, numbered)) << rxPath;
  ASSERT_TRUE(std::regex_match(txPath, tx, numbered)) << txPath;
  EXPECT_EQ(std::stoul(rx[3]), std::stoul(ap[3]) + 3);
  EXPECT_EQ(std::stoul(tx[3]), std::stoul(ap[3]) + 4);
  EXPECT_EQ(TraceFile(rxPath), std::make_pair(2u * 640, 2u));
  for (const std::string& p : {rxPath, txPath, signalPath}) std::remove(p.c_str());
}

}  // namespace
