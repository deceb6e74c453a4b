// Wave traces of the processing: the file's name and place, its growth per frame, and which
// connections the "MsWavTrace" setting selects.
#include "ProcTestSupport.h"
#include "ThreadTestSupport.h"

#include "velklib/Home.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

using namespace ProcTest;
using Media::SProcessingWaveTrace;

namespace {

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
  Tools::SWaveFile file;
  Tools::SWaveFormat format;
  unsigned dataSize = 0, dataOffset = 0;
  ASSERT_TRUE(file.OpenRead(Tools::Utf8ToWide(path), format, &dataSize, &dataOffset));
  EXPECT_EQ(dataSize, 3u * 640);
  EXPECT_EQ(format.GetChannels(), 2u);
  file.Close();
  std::remove(path.c_str());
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
    bool ap = false;
    EXPECT_EQ(SProcessingWaveTrace::SelectsConnection(row.value, row.calling, row.called, row.ip, &ap), row.selected)
        << row.value << " " << row.calling << "->" << row.called << " " << row.ip;
    EXPECT_EQ(ap, row.selected);
  }
}

}  // namespace
