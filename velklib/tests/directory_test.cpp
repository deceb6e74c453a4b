#include "velklib/Home.h"
#include "velklib/Directory.h"
#include "velklib/Path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <acl/libacl.h>
#include <fstream>
#include <set>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tools;

namespace {

class DirectoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string base = Tools::Plat::HomeFolder();
    std::filesystem::create_directories(base);
    std::string t = base + "/dirXXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir = std::string(buf.data()) + "/";
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'").c_str()); }

  void Touch(const std::string& name) { std::ofstream(dir + name) << "x"; }
  void Mkdir(const std::string& name) { ASSERT_EQ(::mkdir((dir + name).c_str(), 0700), 0); }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::set<std::string> List(SDirectory& d, int filter) {
    std::set<std::string> names;
    if (d.First(filter)) {
      do names.insert(ToNarrowString(d.GetEntryName()));
      while (d.Next());
    }
    return names;
  }

  std::string dir;
};

TEST_F(DirectoryTest, PathIsKeptInFullForm) {
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  EXPECT_EQ(ToNarrowString(SDirectory("a/b\\c")), dir + "a/b/c/");
  EXPECT_EQ(ToNarrowString(SDirectory("a/./b/../c/")), dir + "a/c/");
  EXPECT_EQ(ToNarrowString(SDirectory()), dir);
  EXPECT_EQ(ToNarrowString(SDirectory("")), dir);
  EXPECT_EQ(ToNarrowString(SDirectory("/x//y")), "/x/y/");
  ASSERT_EQ(::chdir("/"), 0);
  SDirectory d(dir);
  d.First(FileTypeAll);
  SDirectory copy(d);  // the copy starts without a listing
  EXPECT_EQ(copy, d);
  EXPECT_TRUE(copy.GetEntryName().empty());
}

TEST_F(DirectoryTest, ListingFilters) {
  Mkdir("sub1");
  Mkdir("sub2");
  SDirectory d(dir);
  EXPECT_FALSE(d.First(FileTypeRegular));
  EXPECT_EQ(List(d, FileTypeFolder), (std::set<std::string>{"sub1", "sub2"}));
  Touch("f.txt");
  ASSERT_EQ(::mkfifo((dir + "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("sub1", (dir + "link").c_str()), 0);
  EXPECT_EQ(List(d, FileTypeRegular), (std::set<std::string>{"f.txt", "pipe"}));
  EXPECT_EQ(List(d, FileTypeFolder), (std::set<std::string>{"sub1", "sub2", "link"}));
  EXPECT_EQ(List(d, FileTypeOther), (std::set<std::string>{"pipe"}));
  EXPECT_EQ(List(d, FileTypeRegular | FileTypeOther), (std::set<std::string>{"f.txt", "pipe"}));
  EXPECT_EQ(List(d, FileTypeAll).size(), 5u);
  ASSERT_TRUE(d.First(FileTypeFolder));
  EXPECT_TRUE(d.IsEntryFolder());
  STime t;
  EXPECT_TRUE(d.GetEntryTime(t));
  d.Close();
  EXPECT_FALSE(d.Next());
  EXPECT_FALSE(d.GetEntryTime(t));
  EXPECT_FALSE(SDirectory(dir + "missing").First(FileTypeAll));
  EXPECT_TRUE(d.Exists());
  EXPECT_FALSE(SDirectory(dir + "f.txt").Exists());
}

TEST_F(DirectoryTest, RecursiveRemoveNeverFollowsLinks) {
  Mkdir("outside");
  Touch("outside/keep");
  Mkdir("tree");
  Mkdir("tree/a");
  Touch("tree/a/f");
  ASSERT_EQ(::symlink((dir + "outside").c_str(), (dir + "tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "outside").c_str(), (dir + "toplink").c_str()), 0);

  // A trailing separator: the contents, then the folder.
  EXPECT_TRUE(SDirectory::Remove(dir + "tree/", true));
  EXPECT_FALSE(Exists(dir + "tree"));
  EXPECT_TRUE(Exists(dir + "outside/keep"));

  // A link given as the path goes itself, with or without a trailing separator.
  EXPECT_TRUE(SDirectory::Remove(dir + "toplink/", true));
  EXPECT_FALSE(Exists(dir + "toplink"));
  EXPECT_TRUE(Exists(dir + "outside/keep"));

  Touch("x1.log");
  Touch("x2.log");
  Touch("y.txt");
  EXPECT_TRUE(SDirectory::Remove(dir + "x*.log", true));
  EXPECT_FALSE(Exists(dir + "x1.log"));
  EXPECT_TRUE(Exists(dir + "y.txt"));

  EXPECT_FALSE(SDirectory::Remove(dir + "outside", false));  // not empty
  EXPECT_FALSE(SDirectory::Remove(dir + "missing", true));
  EXPECT_TRUE(SDirectory::Remove(dir + "outside\\", true));
  EXPECT_FALSE(Exists(dir + "outside"));
}

TEST(PathFunctions, TakePathsApart) {
  struct Case {
    const wchar_t* path;
    size_t rootLength;
    const wchar_t* folderWithoutRoot;
    const wchar_t* fileName;
    const wchar_t* baseName;
    const wchar_t* extension;
  };
  const Case cases[] = {
      {L"C:\\dir\\file.txt", 2, L"\\dir\\", L"file.txt", L"file", L".txt"},
      {L"\\\\server\\share\\a\\b.c.wav", 14, L"\\a\\", L"b.c.wav", L"b.c", L".wav"},
      {L"//srv/sh", 8, L"", L"sh", L"sh", L""},
      {L"/var/lib/x", 0, L"/var/lib/", L"x", L"x", L""},
      {L"dir.d/name", 0, L"dir.d/", L"name", L"name", L".d/name"},
      {L"folder/sub/", 0, L"folder/sub/", L"", L"sub", L""},
      {L"plain", 0, L"plain", L"plain", L"plain", L""},
  };
  for (const auto& c : cases) {
    std::wstring p = c.path;
    EXPECT_EQ(GetRootLength(p), c.rootLength) << ToNarrowString(p);
    EXPECT_EQ(GetRoot(p), p.substr(0, c.rootLength));
    EXPECT_EQ(GetFolderWithoutRoot(p), c.folderWithoutRoot) << ToNarrowString(p);
    EXPECT_EQ(GetFileNameW(p), c.fileName) << ToNarrowString(p);
    EXPECT_EQ(GetBaseName(p), c.baseName) << ToNarrowString(p);
    EXPECT_EQ(GetExtension(p), c.extension) << ToNarrowString(p);
  }
  EXPECT_EQ(SetExtension(L"a/b.tmp", L".wav"), L"a/b.wav");
  EXPECT_EQ(SetExtension(L"a/b", L".wav"), L"a/b.wav");
  EXPECT_EQ(ToNarrowString(GetDirectoryPart(L"/x/y\\z.txt")), "/x/y/");
  EXPECT_EQ(GetDirectoryPart(L"z.txt"), SDirectory());
}

TEST_F(DirectoryTest, CreatePathFolderMakesParents) {
  EXPECT_TRUE(CreatePathFolder(dir + "a/b\\c/file.txt"));
  EXPECT_TRUE(Exists(dir + "a/b/c"));
  EXPECT_FALSE(Exists(dir + "a/b/c/file.txt"));
  EXPECT_TRUE(CreatePathFolder(dir + "a/b/c/"));
  Touch("plainfile");
  EXPECT_FALSE(CreatePathFolder(dir + "plainfile/sub/x"));
  EXPECT_TRUE(SDirectory(dir + "one").Create());
  EXPECT_FALSE(SDirectory(dir + "one").Create());
}

// The named entries (tag, id, permission bits) of a file's access or default list.
std::set<std::tuple<int, unsigned, int>> NamedEntries(const std::string& path, acl_type_t type) {
  std::set<std::tuple<int, unsigned, int>> result;
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return result;
  acl_entry_t e;
  for (int w = ACL_FIRST_ENTRY; acl_get_entry(acl, w, &e) == 1; w = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    void* q = acl_get_qualifier(e);
    acl_permset_t ps;
    acl_get_permset(e, &ps);
    int perms = (acl_get_perm(ps, ACL_READ) ? 4 : 0) | (acl_get_perm(ps, ACL_WRITE) ? 2 : 0) |
                (acl_get_perm(ps, ACL_EXECUTE) ? 1 : 0);
    result.insert({tag == ACL_USER ? 0 : 1, *static_cast<unsigned*>(q), perms});
    acl_free(q);
  }
  acl_free(acl);
  return result;
}

TEST_F(DirectoryTest, UserFolderGrantsAccountsAndContentsInherit) {
  if (!SDirectory(dir).SupportsAcls()) GTEST_SKIP() << "no access lists on this file system";
  std::string user = dir + "user";
  Mkdir("user");
  Mkdir("user/sub");
  Touch("user/sub/note.txt");
  Mkdir("elsewhere");
  ASSERT_EQ(::symlink((dir + "elsewhere").c_str(), (user + "/link").c_str()), 0);

  CCreateUserFolder maker;
  ASSERT_TRUE(maker.CreateAndCheck(ToWideString(user), {L"S-1-22-1-4711", L"S-1-22-2-4712"}));
  std::set<std::tuple<int, unsigned, int>> full = {{0, 4711u, 7}, {1, 4712u, 7}};
  EXPECT_EQ(NamedEntries(user, ACL_TYPE_ACCESS), full);
  EXPECT_EQ(NamedEntries(user, ACL_TYPE_DEFAULT), full);
  EXPECT_EQ(NamedEntries(user + "/sub", ACL_TYPE_ACCESS), full);
  EXPECT_EQ(NamedEntries(user + "/sub", ACL_TYPE_DEFAULT), full);
  // A file that its owner may not execute gets read and write.
  std::set<std::tuple<int, unsigned, int>> file = {{0, 4711u, 6}, {1, 4712u, 6}};
  EXPECT_EQ(NamedEntries(user + "/sub/note.txt", ACL_TYPE_ACCESS), file);
  // The link's target is left alone.
  EXPECT_TRUE(NamedEntries(dir + "elsewhere", ACL_TYPE_ACCESS).empty());

  // A new folder is made; an unknown account fails.
  EXPECT_TRUE(maker.CreateUserFolder(ToWideString(dir + "fresh"), {L"S-1-22-1-5000"}));
  EXPECT_TRUE(Exists(dir + "fresh"));
  EXPECT_FALSE(maker.CreateUserFolder(ToWideString(dir + "bad"), {L"S-1-5-21-1-2-3-1001"}));
  EXPECT_FALSE(maker.CreateUserFolder(ToWideString(dir + "bad2"), {L"no-such-account-tarvo"}));
}

}  // namespace
