/*
 * Writes, reads, appends to and damages small WAV files through SWaveFile and SWaveFormat, then
 * judges the result by raw bytes and, where installed, by the sox tools. The fixture supplies a
 * shared folder, byte-level load and save helpers, a shell runner and one write path that the
 * tests use to make their own files. Expected numbers come from the RIFF layout: 12 bytes of RIFF
 * header, 8 + 18 for the format chunk and 8 for the data header put the audio of a PCM file
 * written here at offset 46. Tests that need sox skip themselves when it is absent, while the
 * layout, format record and malformed file checks run everywhere.
 */
#include "velklib/Home.h"
#include "velklib/WaveFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Tools::SWaveFile;
using Tools::SWaveFormat;

namespace {

// Fixture whose tests share one folder on disk, so a new test needs file names that no other test
// uses.
class WaveFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // create_directories accepts a folder that already exists, which matters because SetUp runs
    // before each test and nothing removes the folder.
    dir = Tools::Plat::HomeFolder() + "/wave";
    std::filesystem::create_directories(dir);
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // Widens char by char without decoding, so it is right for plain ASCII paths only.
  static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  // A file that cannot be opened yields an empty vector, so callers check the size before they
  // index into it.
  static std::vector<unsigned char> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates first: the malformed cases reuse one name, and bytes of a longer earlier case must
  // not remain behind a shorter one.
  static void Save(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted
  // by 24 would not fit a signed int. Bytes E7 03 00 00 give 0x3E7 = 999. The caller guarantees
  // four bytes from the offset on.
  static uint32_t LE32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
  }

  // Output of a shell command, or "" when it failed.
  static std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // pclose both reaps the child and gives its exit status; output collected before a failure is
    // thrown away.
    if (pclose(p) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Both programs are needed: sox makes and decodes files, soxi prints the header values the tests
  // compare.
  static bool HaveSox() { return system("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1") == 0; }

  // Writes a file through SWaveFile.
  void WriteFile(const std::string& path, const SWaveFormat& format, const std::vector<unsigned char>& audio,
                 unsigned expected, unsigned sampleCount = 0) {
    // A failed ASSERT in this helper ends only the helper; the calling test goes on and then
    // reports its own mismatches too.
    SWaveFile f;
    ASSERT_TRUE(f.Create(W(path), format, expected));
    // In uneven pieces, so that the buffer is advanced in the middle of a write.
    size_t at = 0, step = 1;
    // Pieces grow as 1, 4, 13, 40, 121, 364, 1093 and so on, the last cut to what is left. For 999
    // bytes the first six make 543 and the seventh writes the remaining 456.
    while (at < audio.size()) {
      size_t n = std::min(step, audio.size() - at);
      ASSERT_TRUE(f.Write(audio.data() + at, static_cast<int>(n)));
      at += n;
      step = step * 3 + 1;
    }
    ASSERT_TRUE(f.FinishWrite(sampleCount));
    EXPECT_FALSE(f.IsOpen());
  }

  std::string dir;
};

TEST_F(WaveFileTest, FormatRecordsFollowTheTable) {
  struct Case {
    unsigned tag, channels, rate, bits;
    unsigned size, blockAlign, avg, bitsOut, extra, perBlock;
  } cases[] = {
      {0x31, 1, 8000, 16, 20, 65, 1625, 0, 2, 320},
      {0x42, 1, 8000, 16, 20, 24, 800, 0, 2, 240},
      {1, 2, 44100, 16, 18, 4, 176400, 16, 0, 0},
      {1, 1, 8000, 8, 18, 1, 8000, 8, 0, 0},
      {6, 1, 8000, 8, 18, 1, 8000, 8, 0, 0},
      {1, 2, 8000, 12, 18, 4, 32000, 12, 0, 0},
  };
  // For PCM a block is channels times whole bytes per sample, so 12 bits take 2 bytes and stereo
  // gives 4, at 8000 Hz 32000 bytes a second. Block formats derive the rate from the block: 8000 /
  // 320 * 65 = 1625 and 8000 / 240 * 24 = 800. They report 0 bits and carry 2 extra bytes, hence
  // 18 + 2 = 20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    SWaveFormat f;
    f.Set(c.tag, c.channels, c.rate, c.bits);
    EXPECT_EQ(c.size, f.GetSize());
    EXPECT_EQ(c.tag, f.GetFormatTag());
    EXPECT_EQ(c.channels, f.GetChannels());
    EXPECT_EQ(c.rate, f.GetSamplesPerSec());
    EXPECT_EQ(c.blockAlign, f.GetBlockAlign());
    EXPECT_EQ(c.avg, f.GetAvgBytesPerSec());
    EXPECT_EQ(c.bitsOut, f.GetBitsPerSample());
    EXPECT_EQ(c.extra, f.GetExtraSize());
    EXPECT_EQ(c.perBlock, f.GetSamplesPerBlock());
    SWaveFormat copy(f);
    ASSERT_EQ(f.GetSize(), copy.GetSize());
    // Compares the whole record, so the extra bytes behind the fixed fields must be copied as
    // well.
    EXPECT_EQ(0, memcmp(f.GetData(), copy.GetData(), f.GetSize()));
  }
  SWaveFormat f;
  // Size zero is a valid request that leaves an empty record, whose getters must answer 0 instead
  // of reading absent memory.
  EXPECT_TRUE(f.Allocate(0));
  EXPECT_TRUE(f.IsEmpty());
  EXPECT_EQ(0u, f.GetChannels());
  EXPECT_FALSE(f.Allocate(SWaveFormat::MaxRecordSize + 1));
  // A 16-byte record ends before the extra-size field, so that getter has to report 0 and not read
  // past the end.
  ASSERT_TRUE(f.Allocate(16));
  EXPECT_EQ(16u, f.GetSize());
  EXPECT_EQ(0u, f.GetExtraSize());
}

TEST_F(WaveFileTest, OddDataGetsAPadByteAndTrueSizes) {
  SWaveFormat format;
  format.SetPcm(1, 8000, 8);
  std::vector<unsigned char> audio(999);
  // The last value is 998 * 7 modulo 256 = 74, not zero, so the zero found at the end of the file
  // can only be the pad byte.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<unsigned char>(i * 7);
  std::string path = Path("odd.wav");
  // Create is told 1000 but 999 bytes follow, so the sizes in the header must come from what was
  // really written.
  WriteFile(path, format, audio, 1000);

  auto bytes = Load(path);
  ASSERT_EQ(44u + 2 + 999 + 1, bytes.size());
  EXPECT_EQ(0, memcmp(bytes.data(), "RIFF", 4));
  // The RIFF size counts the pad byte, 1046 - 8 = 1038, whereas the data size below stays at the
  // true 999.
  EXPECT_EQ(bytes.size() - 8, LE32(bytes, 4));
  EXPECT_EQ(0, memcmp(bytes.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(18u, LE32(bytes, 16));
  EXPECT_EQ(0, memcmp(bytes.data() + 38, "data", 4));
  EXPECT_EQ(999u, LE32(bytes, 42));
  EXPECT_EQ(0, bytes.back());

  SWaveFile f;
  SWaveFormat read;
  unsigned size = 0, offset = 0;
  ASSERT_TRUE(f.OpenRead(W(path), read, &size, &offset));
  EXPECT_EQ(999u, size);
  EXPECT_EQ(46u, offset);
  EXPECT_EQ(8u, read.GetBitsPerSample()) << "8-bit PCM stays 8-bit";
  EXPECT_EQ(1u, read.GetBlockAlign());
  std::vector<unsigned char> back(999);
  ASSERT_TRUE(f.Read(back.data(), 500));
  ASSERT_TRUE(f.Read(back.data() + 500, 499));
  EXPECT_EQ(audio, back);
  unsigned char extra[4];
  EXPECT_FALSE(f.Read(extra, 4)) << "the pad byte is no audio";
  EXPECT_EQ(SWaveFile::ErrEndOfData, f.GetError());
  // Seek takes offsets in the file, not in the audio: 46 + 998 is the last audio byte. A read of 4
  // then fails, yet reports the single byte it got and stops before the pad.
  EXPECT_TRUE(f.Seek(static_cast<int>(offset) + 998, SEEK_SET));
  EXPECT_FALSE(f.Read(extra, 4));
  EXPECT_EQ(1, f.GetLastReadCount());
  EXPECT_TRUE(f.Close());
  // On an object already closed, both Close and FinishWrite report failure.
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(f.FinishWrite(0));
}

TEST_F(WaveFileTest, SoxReadsOurPcmAndGsmFiles) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  // PCM, 16-bit stereo at 22050 Hz, 1000 frames.
  SWaveFormat pcm;
  pcm.SetPcm(2, 22050, 16);
  std::vector<unsigned char> audio(4000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<unsigned char>(i);
  std::string pcmPath = Path("ours-pcm.wav");
  // 4000 bytes at 4 bytes a frame are 1000 frames, which soxi must see although Create was given
  // 100.
  WriteFile(pcmPath, pcm, audio, 100);
  EXPECT_EQ("22050", Run("soxi -r " + pcmPath));
  EXPECT_EQ("2", Run("soxi -c " + pcmPath));
  EXPECT_EQ("1000", Run("soxi -s " + pcmPath));
  EXPECT_EQ("16", Run("soxi -b " + pcmPath));

  // GSM 06.10: whole 65-byte blocks made by sox itself, written into a file of our own.
  std::string soxGsm = Path("sox-gsm-src.wav");
  ASSERT_EQ("", Run("sox -n -r 8000 -c 1 -e gsm-full-rate " + soxGsm + " synth 0.2 sine 440"));
  SWaveFile in;
  SWaveFormat gsmIn;
  unsigned size = 0;
  ASSERT_TRUE(in.OpenRead(W(soxGsm), gsmIn, &size, nullptr));
  // Rounds down to whole blocks; 0.2 s at 8000 Hz is 1600 samples, or five blocks of 320.
  unsigned blocks = size / 65;
  ASSERT_GE(blocks, 4u);
  std::vector<unsigned char> gsmData(blocks * 65);
  ASSERT_TRUE(in.Read(gsmData.data(), static_cast<int>(gsmData.size())));
  in.Close();

  SWaveFormat gsm;
  gsm.Set(SWaveFormat::TagGsm610, 1, 8000, 16);
  std::string gsmPath = Path("ours-gsm.wav");
  // No sample count is passed, so soxi must still arrive at 320 samples for each block.
  WriteFile(gsmPath, gsm, gsmData, 0);
  EXPECT_EQ("8000", Run("soxi -r " + gsmPath));
  EXPECT_EQ("1", Run("soxi -c " + gsmPath));
  EXPECT_EQ(std::to_string(blocks * 320), Run("soxi -s " + gsmPath));
  // Decoded samples are 16-bit, hence two bytes each: five blocks would give 5 * 320 * 2 = 3200
  // bytes.
  EXPECT_EQ(std::to_string(blocks * 320 * 2), Run("sox " + gsmPath + " -t raw -e signed -b 16 - | wc -c"))
      << "sox decodes every GSM block";
}

TEST_F(WaveFileTest, WeReadSoxMadeFormatRecords) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  struct Case {
    const char* name;
    const char* options;
    unsigned tag, channels, rate, bits, blockAlign, avg, perBlock;
    unsigned dataSize;  // 0: a whole number of blocks, not checked exactly
  } cases[] = {
      {"s16.wav", "-r 44100 -c 2 -b 16 -e signed-integer", 1, 2, 44100, 16, 4, 176400, 0, 4410 * 4},
      {"u8.wav", "-r 8000 -c 1 -b 8 -e unsigned-integer", 1, 1, 8000, 8, 1, 8000, 0, 800},
      {"alaw.wav", "-r 8000 -c 1 -e a-law", 6, 1, 8000, 8, 1, 8000, 0, 800},
      {"gsm.wav", "-r 8000 -c 1 -e gsm-full-rate", 0x31, 1, 8000, 0, 65, 1625, 320, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(std::string("sox-") + c.name);
    ASSERT_EQ("", Run(std::string("sox -n ") + c.options + " " + path + " synth 0.1 sine 440"));
    SWaveFile f;
    SWaveFormat format;
    unsigned size = 0, offset = 0;
    ASSERT_TRUE(f.OpenRead(W(path), format, &size, &offset)) << f.GetError();
    EXPECT_EQ(c.tag, format.GetFormatTag());
    EXPECT_EQ(c.channels, format.GetChannels());
    EXPECT_EQ(c.rate, format.GetSamplesPerSec());
    EXPECT_EQ(c.bits, format.GetBitsPerSample());
    EXPECT_EQ(c.blockAlign, format.GetBlockAlign());
    EXPECT_EQ(c.avg, format.GetAvgBytesPerSec());
    EXPECT_EQ(c.perBlock, format.GetSamplesPerBlock());
    // The tone lasts 0.1 s, so 44100 Hz gives 4410 frames of 4 bytes and 8000 Hz gives 800 single
    // bytes.
    if (c.dataSize) {
      EXPECT_EQ(c.dataSize, size);
    }
    auto bytes = Load(path);
    // Guards the memcmp below, which would otherwise read beyond the loaded bytes if the reported
    // size or offset were too large.
    ASSERT_LE(offset + size, bytes.size());
    std::vector<unsigned char> audio(size);
    ASSERT_TRUE(f.Read(audio.data(), static_cast<int>(size)));
    // Read is called without a Seek, so this also shows that OpenRead leaves the position at the
    // first audio byte.
    EXPECT_EQ(0, memcmp(audio.data(), bytes.data() + offset, size));
  }
}

TEST_F(WaveFileTest, AppendGrowsTheDataAndTheFactValue) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  // Our PCM file, appended twice.
  SWaveFormat pcm;
  pcm.SetPcm(1, 8000, 16);
  std::string path = Path("append.wav");
  WriteFile(path, pcm, std::vector<unsigned char>(1600, 1), 1600);
  for (int round = 0; round < 2; ++round) {
    SWaveFile f;
    SWaveFormat format;
    unsigned size = 0;
    ASSERT_TRUE(f.OpenAppend(W(path), format, &size, nullptr));
    // The second round must find the first one's bytes counted in the header: 1600, then 2400.
    EXPECT_EQ(1600u + 800u * round, size);
    std::vector<unsigned char> more(800, static_cast<unsigned char>(2 + round));
    ASSERT_TRUE(f.Write(more.data(), 800));
    ASSERT_TRUE(f.FinishWrite(0));
  }
  // The final 3200 bytes are 1600 samples of 2 bytes.
  EXPECT_EQ("1600", Run("soxi -s " + path));
  auto bytes = Load(path);
  ASSERT_EQ(46u + 3200, bytes.size());
  // Rounds are filled with 2 and 3, so a last byte of 3 shows that the second append landed behind
  // the first.
  EXPECT_EQ(3, bytes.back());

  // A sox GSM file has a "fact" chunk: FinishWrite stores the sample count there.
  std::string gsm = Path("append-gsm.wav");
  ASSERT_EQ("", Run("sox -n -r 8000 -c 1 -e gsm-full-rate " + gsm + " synth 0.08 sine 440"));
  SWaveFile f;
  SWaveFormat format;
  unsigned size = 0;
  ASSERT_TRUE(f.OpenAppend(W(gsm), format, &size, nullptr));
  std::vector<unsigned char> block(65, 0);
  ASSERT_TRUE(f.Write(block.data(), 65));
  // size was taken before the write, so the appended block is added by hand: 130 old bytes would
  // give (2 + 1) * 320 = 960.
  unsigned samples = (size / 65 + 1) * 320;
  ASSERT_TRUE(f.FinishWrite(samples));
  auto g = Load(gsm);
  size_t fact = std::string(g.begin(), g.end()).find("fact");
  ASSERT_NE(std::string::npos, fact);
  // The value follows the chunk's 4-byte name and 4-byte size, hence the 8.
  EXPECT_EQ(samples, LE32(g, fact + 8));
  EXPECT_EQ(g.size() - 8, LE32(g, 4));
}

TEST_F(WaveFileTest, MalformedFilesAreRefusedWithAReason) {
  SWaveFormat pcm;
  pcm.SetPcm(1, 8000, 16);
  std::string good = Path("good.wav");
  WriteFile(good, pcm, std::vector<unsigned char>(200, 9), 200);
  const auto base = Load(good);  // RIFF(0) WAVE fmt(12) size(16) record(20) data(38) size(42) audio(46)
  ASSERT_EQ(246u, base.size());

  // Overwrites four bytes, low byte first, in a copy of the good file. At offset 20 that covers
  // two 16-bit fields: 0x00000001 keeps the format tag at 1 and sets the channel count to 0.
  auto with = [&](size_t at, uint32_t value) {
    auto b = base;
    b[at] = static_cast<unsigned char>(value);
    b[at + 1] = static_cast<unsigned char>(value >> 8);
    b[at + 2] = static_cast<unsigned char>(value >> 16);
    b[at + 3] = static_cast<unsigned char>(value >> 24);
    return b;
  };
  // Keeps the first n bytes; n must not exceed the 246 of the good file.
  auto cut = [&](size_t n) { return std::vector<unsigned char>(base.begin(), base.begin() + n); };
  // The id must have four characters, the size of a chunk name.
  auto renamed = [&](size_t at, const char* id) {
    auto b = base;
    memcpy(b.data() + at, id, 4);
    return b;
  };

  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int error;
  } cases[] = {
      {"empty file", {}, SWaveFile::ErrChunkNotFound},
      {"cut inside the RIFF header", cut(10), SWaveFile::ErrInvalidFile},
      {"cut inside the fmt header", cut(18), SWaveFile::ErrChunkNotFound},
      {"cut inside the format record", cut(30), SWaveFile::ErrInvalidFile},
      {"cut inside the data header", cut(42), SWaveFile::ErrChunkNotFound},
      {"cut inside the audio", cut(100), SWaveFile::ErrInvalidFile},
      {"fmt chunk of size 0", with(16, 0), SWaveFile::ErrInvalidFile},
      {"fmt chunk of 2 GB", with(16, 0x80000000u), SWaveFile::ErrInvalidFile},
      {"fmt chunk of 4 GB - 1", with(16, 0xFFFFFFFFu), SWaveFile::ErrInvalidFile},
      {"data chunk of 2 GB", with(42, 0x80000000u), SWaveFile::ErrInvalidFile},
      {"no data chunk", renamed(38, "junk"), SWaveFile::ErrChunkNotFound},
      {"no fmt chunk", renamed(12, "junk"), SWaveFile::ErrChunkNotFound},
      {"not WAVE", renamed(8, "AVI "), SWaveFile::ErrChunkNotFound},
      {"not RIFF", renamed(0, "RIFX"), SWaveFile::ErrChunkNotFound},
      {"zero channels", with(20, 0x00000001u), SWaveFile::ErrInvalidFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("bad.wav");
    Save(path, c.bytes);
    SWaveFile f;
    SWaveFormat format;
    // Arbitrary preset values: a refused open must leave the caller's size as it was.
    unsigned size = 12345, offset = 12345;
    EXPECT_FALSE(f.OpenRead(W(path), format, &size, &offset));
    EXPECT_EQ(c.error, f.GetError());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(12345u, size);
    // Reuses the object straight after the failed OpenRead; appending must refuse the same damage.
    EXPECT_FALSE(f.OpenAppend(W(path), format, &size, &offset));
  }

  // A RIFF size beyond the file is held to the file; the chunks inside still count.
  Save(Path("long-riff.wav"), with(4, 0x7FFFFFF0u));
  SWaveFile f;
  SWaveFormat format;
  unsigned size = 0;
  EXPECT_TRUE(f.OpenRead(W(Path("long-riff.wav")), format, &size, nullptr));
  EXPECT_EQ(200u, size);
  f.Close();

  // An empty data chunk: error 11, the file stays open until Close.
  Save(Path("empty-data.wav"), with(42, 0));
  EXPECT_FALSE(f.OpenRead(W(Path("empty-data.wav")), format, &size, nullptr));
  EXPECT_EQ(SWaveFile::ErrDataEmpty, f.GetError());
  // Close succeeds only on an open file, so this confirms that the failed open kept it.
  EXPECT_TRUE(f.Close());

  // Appending in place would overwrite a chunk that follows the audio.
  auto trailing = base;
  const char list[] = "LIST\x04\x00\x00\x00INFO";
  // Twelve bytes are name, size and content; the array's closing zero is left out. The RIFF size
  // at offset 4 is not raised, and the append must be refused all the same.
  trailing.insert(trailing.end(), list, list + 12);
  Save(Path("trailing.wav"), trailing);
  EXPECT_TRUE(f.OpenRead(W(Path("trailing.wav")), format, &size, nullptr));
  f.Close();
  EXPECT_FALSE(f.OpenAppend(W(Path("trailing.wav")), format, &size, nullptr));

  EXPECT_FALSE(f.OpenRead(W(Path("missing.wav")), format, &size, nullptr));
  EXPECT_EQ(SWaveFile::ErrFileNotFound, f.GetError());
  // A folder is no readable file, and Create below does not make missing folders.
  EXPECT_FALSE(f.OpenRead(W(dir), format, &size, nullptr));
  EXPECT_FALSE(f.Create(W(dir + "/no/such/folder/x.wav"), pcm, 0));
  // The path is usable here, so the refusal comes from the empty format record.
  EXPECT_FALSE(f.Create(W(Path("x.wav")), SWaveFormat(), 0));
}

}  // namespace
