// The audio-file compressor: the codec list and its schema, the built-in codecs, external encoders
// and decoders (arguments, failures, lookup through the store), and the cache of decompressed files.
#include "media/files/AudiofileCompressorImpl.h"

#include "FileFixtures.h"
#include "ThreadTestSupport.h"

#include "velklib/EventLog.h"
#include "velklib/Home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

using Media::SAudiofileCompressor;
using Media::SAudiofileCompressorImpl;
using Media::SRecordingCodecListItem;
using namespace FilesTest;
namespace fs = std::filesystem;

namespace {

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process, [] { Tools::TraceInit(); }));

std::string Narrow(const std::wstring& text) { return Tools::ToNarrowString(text); }

unsigned Module() { return Media::CompressorTraceModule(); }

std::string Codec(const std::string& id, const std::string& name, const std::string& extension,
                  const std::string& encoder, const std::string& decoder = "") {
  std::string x = "<recordingcodec><id>" + id + "</id><codecname>" + name + "</codecname>";
  if (!extension.empty()) x += "<extension>" + extension + "</extension>";
  x += "<encodercommandline>" + encoder + "</encodercommandline>";
  if (!decoder.empty()) x += "<decodercommandline>" + decoder + "</decodercommandline>";
  return x + "<mimetype>audio/x-" + name + "</mimetype></recordingcodec>";
}

std::string List(const std::string& codecs) {
  return "<?xml version=\"1.0\"?>\n<rl:recordingcodecslist xmlns:rl=\"urn:tarvo:recordingcodecs\">" + codecs +
         "</rl:recordingcodecslist>\n";
}

class CompressorTest : public ThreadTest::ModuleTraceTest {
protected:
  CompressorTest() : ModuleTraceTest(Module) {}
  void SetUp() override {
    ModuleTraceTest::SetUp();
    ThreadTest::DeleteMachineKey("Options");
    fs::copy_file(TARVO_CODEC_SCHEMA, folder / "RecordingCodecs.xsd");
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> g(eventLock);
      events.push_back(r);
    });
    SAudiofileCompressorImpl::SetStoreAccess({});
  }
  void TearDown() override {
    if (compressor) {
      compressor->Shutdown();
      compressor->DecRef(__FILE__, __LINE__);
    }
    Tools::SetEventLogSink({});
    SAudiofileCompressorImpl::SetStoreAccess({});
    ModuleTraceTest::TearDown();
  }
  void WriteList(const std::string& text) { std::ofstream(folder / "RecordingCodecs.xml") << text; }
  SAudiofileCompressorImpl* Start() {
    compressor = SAudiofileCompressorImpl::Create(Tools::ToWideString(folder.string()));
    EXPECT_EQ(compressor->Init(), 0);
    return compressor;
  }
  std::string Script(const char* name, const std::string& body, mode_t mode = 0755) {
    const std::string path = (folder / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::vector<Tools::SEventLogRecord> Events(unsigned id) {
    std::lock_guard<std::mutex> g(eventLock);
    std::vector<Tools::SEventLogRecord> out;
    for (const auto& e : events)
      if (e.eventId == id) out.push_back(e);
    return out;
  }
  std::vector<std::string> TempFiles(const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code none;  // no temporary folder yet: no files
    for (const auto& e : fs::directory_iterator(Tools::Plat::TempFolder(), none))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::string Tone() {
    const std::string path = (folder / "tone.wav").string();
    EXPECT_TRUE(WriteTone(path, 500, 1000));
    return path;
  }

  fs::path folder = MakeFolder("cmp");
  SAudiofileCompressorImpl* compressor = nullptr;
  std::mutex eventLock;
  std::vector<Tools::SEventLogRecord> events;
};

TEST(CompressorCommandLine, SplitAndFillPlaceholders) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(SAudiofileCompressorImpl::SplitCommandLine(L"sox %s -t flac %d"), (V{L"sox", L"%s", L"-t", L"flac", L"%d"}));
  EXPECT_EQ(SAudiofileCompressorImpl::SplitCommandLine(L"\"my enc.EXE\" -o \"%d\" %s"), (V{L"my enc", L"-o", L"%d", L"%s"}));
  EXPECT_TRUE(SAudiofileCompressorImpl::SplitCommandLine(L"  ").empty());
  // Each placeholder at its first occurrence; values are never read for placeholders again, and a
  // value with blanks, quotes and shell words stays one argument.
  const std::wstring nasty = L"x\" ; rm -rf y %d";
  const auto filled = SAudiofileCompressorImpl::FillPlaceholders(
      {L"%t", L"%s", L"%d", L"%d", L"--title=%t", L"%a%c"},
      {{L"%s", L"in.wav"}, {L"%d", L"out.tmp"}, {L"%t", nasty}, {L"%a", L"A"}, {L"%c", L"C"}, {L"%w", L"W"}});
  EXPECT_EQ(filled, (V{nasty, L"in.wav", L"out.tmp", L"%d", L"--title=%t", L"AC"}));
}

TEST_F(CompressorTest, CodecListEntriesAndTheirRules) {
  WriteList(List(Codec("200", "flac", "flac", "sox %s -t flac %d", "sox %s %d") +  //
                 Codec("127", "low", "low", "sox %s %d") +                        // 127: not a user id
                 Codec("300", "noext", "", "sox %s %d") +                         // without extension
                 Codec("200", "second", "sec", "sox %s %d") +                     // the first 200 wins
                 Codec("201", "", "x", "sox %s %d")));                            // without name
  Start();
  SAudiofileCompressor::CodecMap codecs;
  ASSERT_EQ(compressor->GetCodecList(codecs), 0);
  EXPECT_EQ(codecs.size(), 4u);
  for (unsigned long id : {1ul, 2ul, 3ul, 200ul}) EXPECT_EQ(codecs.count(id), 1u) << id;
  EXPECT_EQ(codecs[200].name, L"flac");
  EXPECT_EQ(codecs[200].mimeType, L"audio/x-flac");
  EXPECT_EQ(capture.Count("() ignored invalid recording codec in config file"), 4u);
  SRecordingCodecListItem found;
  EXPECT_EQ(compressor->FindCodecByExtension(L".FLAC", found), 0);
  EXPECT_EQ(found.id, 200);
  EXPECT_EQ(compressor->FindCodecByExtension(L"WAV", found), 0);
  EXPECT_EQ(found.id, 1);
  EXPECT_EQ(compressor->FindCodecByExtension(L"mp3", found), 2);
  EXPECT_EQ(compressor->FindRecordingCodec(77, found), 2);
  EXPECT_TRUE(Events(0x81021018).empty());
}

// The verdict on a list is the schema's, as xmllint gives it: a list it refuses writes the warning
// event and defines no codec.
TEST_F(CompressorTest, SchemaVerdictMatchesXmllint) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"valid", List(Codec("200", "flac", "flac", "sox %s -t flac %d"))},
      {"unknown element", List("<recordingcodec><id>200</id><codecname>a</codecname><encodercommandline>x"
                               "</encodercommandline><bitrate>5</bitrate></recordingcodec>")},
      {"id no number", List(Codec("abc", "flac", "flac", "sox %s %d"))},
      {"no encoder", List("<recordingcodec><id>200</id><codecname>a</codecname></recordingcodec>")},
      {"other namespace", "<?xml version=\"1.0\"?><rl:recordingcodecslist xmlns:rl=\"urn:other\"/>"},
      {"not xml", "<rl:recordingcodecslist xmlns:rl=\"urn:tarvo:recordingcodecs\">"},
  };
  for (const Case& c : cases) {
    events.clear();
    WriteList(c.text);
    const std::string command = "xmllint --noout --schema '" + (folder / "RecordingCodecs.xsd").string() + "' '" +
                                (folder / "RecordingCodecs.xml").string() + "' >/dev/null 2>&1";
    const bool xmllintRefuses = std::system(command.c_str()) != 0;
    SAudiofileCompressorImpl* made = SAudiofileCompressorImpl::Create(Tools::ToWideString(folder.string()));
    made->Init();
    SAudiofileCompressor::CodecMap codecs;
    made->GetCodecList(codecs);
    const auto warnings = Events(0x81021018);
    EXPECT_EQ(!warnings.empty(), xmllintRefuses) << c.name;
    EXPECT_EQ(codecs.count(200), xmllintRefuses ? 0u : 1u) << c.name;
    if (!warnings.empty()) {
      ASSERT_EQ(warnings[0].strings.size(), 2u);
      EXPECT_EQ(Narrow(warnings[0].strings[0]), (folder / "RecordingCodecs.xml").string());
      EXPECT_EQ(warnings[0].type, Tools::EventLogWarningType);
    }
    made->Shutdown();
    made->DecRef(__FILE__, __LINE__);
  }
}

TEST_F(CompressorTest, BuiltInCodecsAndTheDefault) {
  Start();
  const std::string wav = Tone();
  std::wstring out;
  std::string mime;
  EXPECT_EQ(compressor->CompressFile(Tools::ToWideString(wav), L"", L"", L"", L"", 1, out, mime, "t"), 1);
  EXPECT_EQ(compressor->CompressFile(Tools::ToWideString(wav), L"", L"", L"", L"", 99, out, mime, "t"), 2);
  // Codec 0 follows the store; unset, unreadable (throws) or set to an unknown value.
  struct Case {
    std::function<int()> store;
    int result;
    unsigned tag;
  } cases[] = {{nullptr, 0, 7},
               {[] { return -1; }, 0, 7},
               {[]() -> int { throw std::runtime_error("store down"); }, 0, 7},
               {[] { return 2; }, 0, 0x31},
               {[] { return 1; }, 1, 0},
               {[] { return 150; }, 2, 0}};
  for (const Case& c : cases) {
    SAudiofileCompressorImpl::SetStoreAccess({c.store, nullptr});
    out.clear();
    ASSERT_EQ(compressor->CompressFile(Tools::ToWideString(wav), L"", L"", L"", L"", 0, out, mime, "t"), c.result);
    if (c.result != 0) continue;
    const WaveContents w = ReadWave(Narrow(out));
    EXPECT_EQ(w.tag, c.tag);
    EXPECT_EQ(mime, "audio/wav");
    fs::remove(Narrow(out));
  }
  EXPECT_TRUE(capture.Contains("store down"));
  // A WAV file needs no decompression, whatever the letter case.
  std::wstring wavOut;
  EXPECT_EQ(compressor->DecompressFile(L"/x/y/Z.WAV", wavOut, "t"), 1);
  EXPECT_EQ(compressor->CachedItems(), 0);
}

TEST_F(CompressorTest, ExternalEncoderMakesAFlacFileFfmpegReads) {
  WriteList(List(Codec("200", "flac", "flac", "sox %s -t flac %d", "sox %s %d")));
  Start();
  std::wstring out;
  std::string mime;
  ASSERT_EQ(compressor->CompressFile(Tools::ToWideString(Tone()), L"T", L"A", L"D", L"C", 200, out, mime, "t"), 0);
  const std::string flac = Narrow(out);
  EXPECT_EQ(fs::path(flac).extension(), ".flac");
  EXPECT_EQ(fs::path(flac).parent_path(), fs::path(Tools::Plat::TempFolder()));
  EXPECT_EQ(fs::status(Tools::Plat::TempFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(mime, "audio/x-flac");
  EXPECT_EQ(std::system(("ffmpeg -v error -i '" + flac + "' -f null - >/dev/null 2>&1").c_str()), 0);
  fs::remove(flac);
}

// Values reach the program as single arguments, never through a shell; the title of a caller who
// calls himself `x" ; rm -rf y` is just a title.
TEST_F(CompressorTest, PlaceholderValuesStayOneArgument) {
  const std::string encoder = Script("args.sh", "out=\"$2\"; printf '%s\\n' \"$@\" > \"$out\"");
  WriteList(List(Codec("200", "args", "txt", encoder + " %s %d %t %d %c")));
  Start();
  const fs::path victim = folder / "y";
  fs::create_directory(victim);
  const std::wstring title = L"x\" ; rm -rf " + Tools::ToWideString(victim.string());
  std::wstring out;
  std::string mime;
  const std::string wav = Tone();
  ASSERT_EQ(compressor->CompressFile(Tools::ToWideString(wav), title, L"", L"", L"%d", 200, out, mime, "t"), 0);
  std::ifstream in(Narrow(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], wav);
  EXPECT_EQ(lines[2], Narrow(title));
  EXPECT_EQ(lines[3], "%d");
  EXPECT_EQ(lines[4], "%d");
  EXPECT_TRUE(fs::exists(victim));
}

// A program that fails, crashes, cannot be found or is not there: result 2, no partial output left,
// the error event with the program, the command line and the code.
TEST_F(CompressorTest, FailingProgramsGiveResultTwoAndLeaveNoOutput) {
  const std::string fails = Script("fails.sh", "echo partial > \"$2\"; exit 3");
  const std::string crashes = Script("crashes.sh", "echo partial > \"$2\"; kill -SEGV $$");
  WriteList(List(Codec("200", "fails", "f1", fails + " %s %d") + Codec("201", "crashes", "f2", crashes + " %s %d") +
                 Codec("202", "unknown", "f3", "no-such-encoder-here %s %d") +
                 Codec("203", "missing", "f4", (folder / "gone.sh").string() + " %s %d")));
  Start();
  const std::string wav = Tone();
  struct Case {
    int id;
    unsigned event;
    const char* trace;
  } cases[] = {{200, 0xC102020F, "() compression process returned: 3"},
               {201, 0xC102020F, "() compression process returned: 139"},
               {202, 0, "() encoder no-such-encoder-here not found"},
               {203, 0xC102020F, "() encoder executable not found:"}};
  for (const Case& c : cases) {
    events.clear();
    std::wstring out;
    std::string mime;
    const auto before = TempFiles("cmp");
    EXPECT_EQ(compressor->CompressFile(Tools::ToWideString(wav), L"", L"", L"", L"", c.id, out, mime, "t"), 2) << c.id;
    EXPECT_TRUE(capture.Contains(c.trace)) << c.trace;
    EXPECT_EQ(TempFiles("cmp"), before) << c.id;
    EXPECT_TRUE(fs::exists(wav));
    if (c.event) {
      const auto e = Events(c.event);
      ASSERT_EQ(e.size(), 1u) << c.id;
      ASSERT_EQ(e[0].strings.size(), 3u);
      EXPECT_EQ(e[0].category, 3);
    }
  }
  std::wstring wavOut;
  std::ofstream((folder / "a.f1").string()) << "x";
  EXPECT_EQ(compressor->DecompressFile(Tools::ToWideString((folder / "a.f1").string()), wavOut, "t"), 2);
}

// A program found through the store runs only when no one but root or this service can change it.
TEST_F(CompressorTest, StoreProgramsMustBeTrusted) {
  const std::string encoder = Script("storeenc", "cp \"$1\" \"$2\"", 0777);
  WriteList(List(Codec("200", "copy", "cpy", "storeenc %s %d")));
  SAudiofileCompressorImpl::SetStoreAccess({nullptr, [&](const std::wstring& name, std::wstring& path) {
                                              if (name != L"storeenc") return false;
                                              path = Tools::ToWideString(encoder);
                                              return true;
                                            }});
  Start();
  std::wstring out;
  std::string mime;
  const std::wstring wav = Tools::ToWideString(Tone());
  ::chmod(encoder.c_str(), 0777);
  EXPECT_EQ(compressor->CompressFile(wav, L"", L"", L"", L"", 200, out, mime, "t"), 2);
  EXPECT_TRUE(capture.Contains("writable by group or others"));
  ::chmod(encoder.c_str(), 0755);
  EXPECT_EQ(compressor->CompressFile(wav, L"", L"", L"", L"", 200, out, mime, "t"), 0);
  EXPECT_EQ(fs::path(Narrow(out)).extension(), ".cpy");
}

// Decompressed files are reused until the compressed file changes; the stale one is deleted.
TEST_F(CompressorTest, DecompressionCacheReusesAndRebuilds) {
  WriteList(List(Codec("200", "flac", "flac", "sox %s -t flac %d", "sox %s %d")));
  Start();
  const std::string flac = (folder / "msg.flac").string();
  ASSERT_EQ(std::system(("sox '" + Tone() + "' '" + flac + "'").c_str()), 0);
  std::wstring first, again, rebuilt;
  ASSERT_EQ(compressor->DecompressFile(Tools::ToWideString(flac), first, "t"), 0);
  EXPECT_EQ(ReadWave(Narrow(first)).data.size(), 500u * 16);
  EXPECT_EQ(fs::path(Narrow(first)).filename().string().rfind("unc", 0), 0u);
  ASSERT_EQ(compressor->DecompressFile(Tools::ToWideString(flac), again, "t"), 0);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(capture.Contains("() cache hit "));
  // The compressed file changes: decompressed again, the stale file goes.
  fs::last_write_time(flac, fs::last_write_time(Narrow(first)) + std::chrono::seconds(5));
  ASSERT_EQ(compressor->DecompressFile(Tools::ToWideString(flac), rebuilt, "t"), 0);
  EXPECT_NE(rebuilt, first);
  EXPECT_FALSE(fs::exists(Narrow(first)));
  EXPECT_TRUE(fs::exists(Narrow(rebuilt)));
  EXPECT_TRUE(capture.Contains("() cache miss (newer on disk) "));
  EXPECT_EQ(compressor->CachedItems(), 1);
  // The last reference deletes every cached file.
  compressor->Shutdown();
  compressor->DecRef(__FILE__, __LINE__);
  compressor = nullptr;
  EXPECT_FALSE(fs::exists(Narrow(rebuilt)));
}

TEST_F(CompressorTest, CacheLimitsAndCleanup) {
  ThreadTest::SetMachineNumber("Options", "AudioFileComprMaxCacheItems", 0);
  ThreadTest::SetMachineNumber("Options", "AudioFileComprMaxAge", 0);
  // Leftovers of an earlier run go at Init.
  Tools::Plat::MakePrivateFolders(Tools::Plat::TempFolder());
  const std::string leftover = Tools::Plat::TempFolder() + "/uncOLD1.wav";
  std::ofstream(leftover) << "x";
  WriteList(List(Codec("200", "flac", "flac", "sox %s -t flac %d", "sox %s %d")));
  Start();
  EXPECT_FALSE(fs::exists(leftover));
  const std::string a = (folder / "a.flac").string(), b = (folder / "b.flac").string();
  const std::string tone = Tone();
  ASSERT_EQ(std::system(("sox '" + tone + "' '" + a + "' && sox '" + tone + "' '" + b + "'").c_str()), 0);
  std::wstring wa, wb;
  ASSERT_EQ(compressor->DecompressFile(Tools::ToWideString(a), wa, "t"), 0);
  ASSERT_EQ(compressor->DecompressFile(Tools::ToWideString(b), wb, "t"), 0);
  // A maximum of 0 keeps only the most recent file.
  EXPECT_EQ(compressor->CachedItems(), 1);
  EXPECT_FALSE(fs::exists(Narrow(wa)));
  EXPECT_TRUE(fs::exists(Narrow(wb)));
  // Age 0: the cleanup removes what was made before this second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  compressor->OnBackgroundCleanup();
  EXPECT_EQ(compressor->CachedItems(), 0);
  EXPECT_FALSE(fs::exists(Narrow(wb)));
}

TEST_F(CompressorTest, ReferencesOfTheCallerAndTheTimer) {
  Start();
  EXPECT_EQ(compressor->GetRefCount(), 2);
  compressor->Shutdown();
  EXPECT_EQ(compressor->GetRefCount(), 1);
  compressor->Shutdown();  // again: nothing more to release
  EXPECT_EQ(compressor->GetRefCount(), 1);
}

// The command-line tool's exit codes are the compressor's results.
TEST_F(CompressorTest, ToolExitCodes) {
  const std::string wav = Tone();
  const std::string tool = TARVO_MEDIA_TOOL;
  auto run = [&](const std::string& args) {
    const int status = std::system((tool + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("compress '" + wav + "'"), 0);
  EXPECT_EQ(run("compress '" + wav + "' 1"), 1);
  EXPECT_EQ(run("compress '" + wav + "' 99"), 2);
  EXPECT_EQ(run("compress '" + (folder / "missing.wav").string() + "' 3"), 2);
  EXPECT_EQ(run("decompress '" + wav + "'"), 1);
  EXPECT_EQ(run("decompress '" + (folder / "x.unknown").string() + "'"), 2);
  EXPECT_EQ(run("compress"), 2);
}

}  // namespace
