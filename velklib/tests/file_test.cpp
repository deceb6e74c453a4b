#include "velklib/Home.h"
#include "velklib/Channel.h"
#include "velklib/File.h"
#include "velklib/TextFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tools;

namespace {

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string base = Tools::Plat::HomeFolder();
    std::filesystem::create_directories(base);
    std::string t = base + "/fileXXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir = std::string(buf.data()) + "/";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string Make(const std::string& name, const std::string& content) {
    std::ofstream(dir + name, std::ios::binary) << content;
    return dir + name;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir;
};

// A channel that only records its error slots.
struct BareChannel : SChannel {};

TEST(ChannelErrors, CheckResultConvertsSystemErrors) {
  struct Case {
    int result;
    int lastError;   // for -2
    int err;         // errno for -1
    int code;
    int os;
  };
  const Case cases[] = {
      {0, 0, 0, ChannelNoError, 0},
      {-2, 10060, 0, ChannelTimeout, 0x40000000 | 10060},
      {-2, 10035, 0, ChannelTimeout, 0x40000000 | 10035},
      {-2, 10040, 0, ChannelBufferTooSmall, 0x40000000 | 10040},
      {-2, 10054, 0, ChannelMiscellaneous, 0x40000000 | 10054},
      {-2, 10013, 0, ChannelAccessDenied, EACCES},
      {-2, 6, 0, ChannelNotOpen, EBADF},
      {-2, 10004, 0, ChannelInterrupted, EINTR},
      {-1, 0, ENOENT, ChannelNotFound, ENOENT},
      {-1, 0, ENOSPC, ChannelDiskFull, ENOSPC},
      {-1, 0, EPIPE, ChannelMiscellaneous, EPIPE},
  };
  for (const auto& c : cases) {
    BareChannel ch;
    SetLastSystemError(c.lastError);
    errno = c.err;
    EXPECT_EQ(ch.CheckResult(c.result, ChannelSlotWrite), c.code == ChannelNoError);
    EXPECT_EQ(ch.GetErrorCode(ChannelSlotWrite), c.code) << c.result << " " << c.lastError << " " << c.err;
    EXPECT_EQ(ch.GetOsError(ChannelSlotWrite), c.os);
    EXPECT_EQ(ch.GetLastErrorCode(), c.code);
    EXPECT_EQ(ch.GetErrorCode(ChannelSlotRead), 0);
  }
}

TEST(ChannelErrors, ErrorTexts) {
  EXPECT_EQ(SChannel::ErrorText(0, 0), "");
  EXPECT_EQ(SChannel::ErrorText(ChannelNotFound, 0), strerrordesc_np(ENOENT));
  EXPECT_EQ(SChannel::ErrorText(ChannelDeviceInUse, 0), "C runtime error 1000");
  EXPECT_EQ(SChannel::ErrorText(ChannelMiscellaneous, 0), "C runtime error 0");
  EXPECT_EQ(SChannel::ErrorText(ChannelTimeout, 0x40000000 | 10060), "Timed out");
  EXPECT_EQ(SChannel::ErrorText(ChannelMiscellaneous, 0x40000000 | 10054), "Connection reset");
  EXPECT_EQ(SChannel::ErrorText(ChannelMiscellaneous, 0x40000000 | 0x1000000), "Unexpected error in protocol");
  EXPECT_EQ(SChannel::ErrorText(ChannelMiscellaneous, 0x40000000 | 1234), "WIN32 error 1234");
}

TEST(ChannelErrors, ReadBlockStopsAtAFailedRead) {
  // A channel that hands out three bytes per read from a fixed text.
  struct Trickle : SChannel {
    std::string data = "abcdefgh";
    size_t pos = 0;
    bool Read(void* buffer, int length) override {
      int n = std::min<int>({length, 3, static_cast<int>(data.size() - pos)});
      std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
      lastReadCount = n;
      return n > 0;
    }
  } ch;
  char buf[16] = {};
  EXPECT_TRUE(ch.ReadBlock(buf, 7));
  EXPECT_EQ(ch.GetLastReadCount(), 7);
  EXPECT_FALSE(ch.ReadBlock(buf, 5));
  EXPECT_EQ(ch.GetLastReadCount(), 1);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_EQ(ch.ReadChar(), -1);
}

TEST_F(FileTest, CloseTwiceGivesNotOpen) {
  SFile f(dir + "a.bin", FileModeWrite);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(f.GetErrorCode(ChannelSlotGeneral), ChannelNotOpen);
  EXPECT_EQ(f.GetOsError(ChannelSlotGeneral), EBADF);
  char c;
  EXPECT_FALSE(f.Read(&c, 1));
  EXPECT_FALSE(f.Write("x", 1));
}

TEST_F(FileTest, OpenFailuresAreRecorded) {
  SFile missing(dir + "none/file", FileModeRead);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.GetLastErrorCode(), ChannelNotFound);
  EXPECT_FALSE(missing.GetErrorText().empty());

  Make("exists", "x");
  SFile exclusive(dir + "exists", FileModeWrite, FileCreate | FileExclusive);
  EXPECT_FALSE(exclusive.IsOpen());
  EXPECT_EQ(exclusive.GetLastErrorCode(), ChannelFileExists);

  SFile folder(dir, FileModeRead);
  EXPECT_FALSE(folder.IsOpen());
  EXPECT_EQ(folder.GetLastErrorCode(), ChannelAccessDenied);

  SFile badMode(dir + "exists", 7);
  EXPECT_EQ(badMode.GetLastErrorCode(), ChannelBadParameter);
}

TEST_F(FileTest, DefaultOptionsOfTheModes) {
  std::string p = Make("data", "0123456789");
  {
    SFile rw(p, FileModeReadWrite);  // create, no truncation
    ASSERT_TRUE(rw.IsOpen());
    EXPECT_EQ(rw.GetSize(), 10);
    EXPECT_TRUE(rw.Seek(4));
    EXPECT_TRUE(rw.Write("ab", 2));
  }
  EXPECT_EQ(Slurp(p), "0123ab6789");
  {
    SFile w(p, FileModeWrite);  // create and truncate
    ASSERT_TRUE(w.IsOpen());
    EXPECT_EQ(w.GetSize(), 0);
    EXPECT_TRUE(w.Write("xyz", 3));
    EXPECT_TRUE(w.Seek(0, SEEK_END));  // a successful seek from the end is a success
    EXPECT_EQ(w.GetPosition(), 3);
    EXPECT_FALSE(w.Seek(-10, SEEK_SET));
  }
  EXPECT_EQ(Slurp(p), "xyz");
  SFile r(dir + "new", FileModeRead);  // reading creates nothing
  EXPECT_FALSE(r.IsOpen());
  EXPECT_FALSE(FileExists(dir + "new"));
}

TEST_F(FileTest, DeleteOnCloseAlsoWhenDestroyed) {
  std::string a = dir + "a.tmp";
  std::string b = dir + "b.tmp";
  SFile fa(a, FileModeWrite, FileCreate | FileDeleteOnClose);
  ASSERT_TRUE(FileExists(a));
  EXPECT_TRUE(fa.Close());
  EXPECT_FALSE(FileExists(a));
  {
    SFile fb(b, FileModeWrite, FileCreate | FileDeleteOnClose);
    ASSERT_TRUE(FileExists(b));
  }
  EXPECT_FALSE(FileExists(b));
}

TEST_F(FileTest, WritersAndReadersExcludeEachOther) {
  std::string p = Make("shared", "text");
  SFile r1(p, FileModeRead);
  SFile r2(p, FileModeRead);
  EXPECT_TRUE(r1.IsOpen());
  EXPECT_TRUE(r2.IsOpen());
  SFile w(p, FileModeWrite);
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(w.GetLastErrorCode(), ChannelAccessDenied);
  EXPECT_EQ(Slurp(p), "text");  // a refused open truncates nothing
  r1.Close();
  r2.Close();
  ASSERT_TRUE(w.Open(p, FileModeReadWrite));
  SFile r3(p, FileModeRead);
  EXPECT_FALSE(r3.IsOpen());
}

TEST_F(FileTest, ReadLineSplitsAtLineFeedsAndCarriageReturns) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;  // the last one comes with false
  };
  const Case cases[] = {
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"one\ntwo\n", {"one", "two", ""}},
      {"x\r", {"x", ""}},
      {"\n\r\n", {"", "", ""}},
      {"", {""}},
  };
  for (int bufferSize : {1, 2, 4096}) {
    for (const auto& c : cases) {
      std::string p = Make("lines", c.content);
      STextFile f(p, FileModeRead, -1, bufferSize);
      ASSERT_TRUE(f.IsOpen());
      std::string line;
      for (size_t i = 0; i < c.lines.size(); ++i) {
        bool last = i + 1 == c.lines.size();
        EXPECT_EQ(f.ReadLine(line), !last) << bufferSize << " " << i;
        EXPECT_EQ(line, c.lines[i]);
      }
      EXPECT_EQ(f.GetLastErrorCode(), ChannelNoError);
    }
  }
}

TEST_F(FileTest, ReadLineOfAMegabyteWithoutLineFeed) {
  std::string big(1 << 20, 'z');
  std::string p = Make("big", big + "\n" + "tail");
  STextFile f(p, FileModeRead, -1, 512);
  std::string line;
  EXPECT_TRUE(f.ReadLine(line));
  EXPECT_EQ(line.size(), big.size());
  EXPECT_FALSE(f.ReadLine(line));
  EXPECT_EQ(line, "tail");

  std::string p2 = Make("big2", big);
  STextFile g(p2, FileModeRead);
  EXPECT_FALSE(g.ReadLine(line));
  EXPECT_EQ(line.size(), big.size());
  EXPECT_TRUE(g.IsEof());
}

TEST_F(FileTest, TextFileGivesBackItsReadAhead) {
  std::string p = Make("mixed", "first\nsecond line\nrest");
  STextFile f(p, FileModeRead, -1, 64);
  std::string line;
  ASSERT_TRUE(f.ReadLine(line));
  EXPECT_EQ(f.GetPosition(), 6);
  EXPECT_FALSE(f.IsEof());
  char buf[32] = {};
  ASSERT_TRUE(f.Read(buf, 6));
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_TRUE(f.Seek(-2, SEEK_END));
  EXPECT_FALSE(f.ReadLine(line));
  EXPECT_EQ(line, "st");
}

TEST_F(FileTest, StreamFaceWritesAndReads) {
  std::string p = dir + "stream.txt";
  {
    SFile f(p, FileModeWrite);
    f << "value " << 42 << '\n';
    f.Write("raw\n", 4);  // the raw write comes after the stream output
  }
  EXPECT_EQ(Slurp(p), "value 42\nraw\n");
  SFile f(p, FileModeReadWrite);
  std::string word;
  int number = 0;
  f >> word >> number;
  EXPECT_EQ(word, "value");
  EXPECT_EQ(number, 42);
  // Raw reads continue where the stream stopped: the unread buffered input is given back.
  char buf[16] = {};
  ASSERT_TRUE(f.Read(buf, 5));
  EXPECT_EQ(std::string(buf, 5), "\nraw\n");
  EXPECT_EQ(f.tellg(), std::streampos(13));
}

TEST_F(FileTest, RenameCopyMoveRemove) {
  std::string a = Make("a", "AAA");
  std::string b = Make("b", "BBB");

  errno = 0;
  EXPECT_FALSE(SFile::Rename(a, "sub\\c"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(SFile::Rename(a, "x:y"));
  EXPECT_FALSE(SFile::Rename(a, "b"));  // the target stays without force
  EXPECT_EQ(Slurp(b), "BBB");
  EXPECT_TRUE(SFile::Rename(a, "b", true));
  EXPECT_EQ(Slurp(b), "AAA");
  EXPECT_FALSE(FileExists(a));

  std::string c = Make("c", "CCC");
  EXPECT_FALSE(SFile::Copy(c, b, false));
  EXPECT_EQ(Slurp(b), "AAA");
  EXPECT_TRUE(SFile::Copy(c, b, true));
  EXPECT_EQ(Slurp(b), "CCC");
  std::string big(25000, 'q');
  std::string d = Make("d", big);
  EXPECT_TRUE(SFile::Copy(d, dir + "d2", false));
  EXPECT_EQ(Slurp(dir + "d2"), big);

  EXPECT_FALSE(SFile::Move(c, b, false));
  EXPECT_TRUE(SFile::Move(c, b, true));
  EXPECT_FALSE(FileExists(c));
  EXPECT_FALSE(SFile::Move(c, dir + "e", false));
  EXPECT_EQ(errno, ENOENT);

  SFile named(b, FileModeRead);
  named.Close();
  EXPECT_TRUE(named.Move(dir + "moved"));
  EXPECT_EQ(named.GetName(), dir + "moved");
  EXPECT_TRUE(named.CloseAndRemove(false));
  EXPECT_FALSE(FileExists(dir + "moved"));

  ::chmod(d.c_str(), 0400);
  EXPECT_TRUE(SFile::Remove(d, true));
  EXPECT_FALSE(SFile::Remove(d, true));
}

TEST_F(FileTest, TempNamesAreNewPrivateFiles) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string n = SFile::MakeTempName("Recording", dir);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.rfind(dir + "Rec", 0), 0u) << n;
    EXPECT_EQ(n.substr(n.size() - 4), ".tmp");
    struct stat st {};
    ASSERT_EQ(::stat(n.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 20u);
  std::string wav = SFile::MakeTempName("unc", dir, ".wav");
  EXPECT_EQ(wav.substr(wav.size() - 4), ".wav");
  EXPECT_TRUE(FileExists(wav));
  EXPECT_TRUE(SFile::MakeTempName("x", dir + "missing/").empty());

  // An unnamed file is a new temporary file.
  SFile unnamed(std::wstring(), FileModeReadWrite);
  ASSERT_TRUE(unnamed.IsOpen());
  EXPECT_NE(unnamed.GetName().find("/KRL"), std::string::npos);
  EXPECT_TRUE(unnamed.CloseAndRemove());
}

TEST_F(FileTest, TempDirAndFileTypes) {
  ::setenv("TMPDIR", (dir + "t").c_str(), 1);
  EXPECT_EQ(GetTempDirNarrow(), dir + "t/");
  ::unsetenv("TMPDIR");

  int type = 0;
  EXPECT_TRUE(GetFileType(dir, type));
  EXPECT_EQ(type, FileTypeFolder);
  std::string f = Make("f", "1");
  EXPECT_TRUE(GetFileType(f + "/", type));
  EXPECT_EQ(type, FileTypeRegular);
  EXPECT_TRUE(GetFileType("/dev/null", type));
  EXPECT_EQ(type, FileTypeOther);
  EXPECT_FALSE(GetFileType("", type));
  EXPECT_FALSE(GetFileType(dir + "none", type));

  SFileInfo info;
  ASSERT_TRUE(GetFileVersionInfo(f, info));
  EXPECT_EQ(info.size, 1);
  EXPECT_EQ(info.type, FileTypeRegular);
  EXPECT_EQ(info.permissions & 0666, 0666);
  SFile named(dir + "none", FileModeRead);
  EXPECT_FALSE(named.GetFileInfo(info));
  EXPECT_EQ(named.GetLastErrorCode(), ChannelNotFound);
}

TEST_F(FileTest, BackslashesInPathsAreSeparators) {
  std::string p = dir + "sub";
  ::mkdir(p.c_str(), 0700);
  std::string windowsStyle = dir + "sub\\file.txt";
  SFile f(windowsStyle, FileModeWrite);
  ASSERT_TRUE(f.IsOpen());
  f.Close();
  EXPECT_TRUE(FileExists(dir + "sub/file.txt"));
}

TEST_F(FileTest, IndirectChannelReadsOneAndWritesAnother) {
  std::string in = Make("in", "source bytes");
  SIndirectChannel none;
  char buf[32] = {};
  EXPECT_FALSE(none.Read(buf, 4));
  EXPECT_EQ(none.GetErrorCode(ChannelSlotRead), ChannelNotOpen);
  EXPECT_FALSE(none.IsOpen());

  {
    SIndirectChannel channel;
    auto* reader = new SFile(in, FileModeRead);
    auto* writer = new SFile(dir + "out", FileModeWrite);
    ASSERT_TRUE(channel.Open(reader, writer));
    EXPECT_EQ(channel.GetName(), "R<" + in + "> T<" + dir + "out>");
    EXPECT_EQ(channel.GetReadBase(), reader);
    ASSERT_TRUE(channel.ReadBlock(buf, 6));
    EXPECT_TRUE(channel.Write(buf, 6));
    EXPECT_EQ(channel.GetLastWriteCount(), 6);
    // Reopening closes and deletes the channels it owned; a shared channel goes once.
    auto* both = new SFile(dir + "both", FileModeReadWrite);
    ASSERT_TRUE(channel.Open(both));
    EXPECT_EQ(channel.GetName(), dir + "both");
    EXPECT_TRUE(channel.Close());
    EXPECT_FALSE(channel.IsOpen());
  }
  EXPECT_EQ(Slurp(dir + "out"), "source");
}

}  // namespace
