// The tool tarvo-cds, run as a program on a store of its own.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "../src/Internal.h"
#include "StoreFixture.h"

namespace cdstest {
namespace {

// Runs the tarvo-cds program through the shell against a store of the current test, and checks its
// exit status and the text it prints. ToolTest turns a command line and optional standard input
// into a ToolRun, which holds the exit status and the combined standard output and error. Several
// tests then open the same store in this process, with the same key file, to compare what the
// program wrote with what the library reads. Tests that need data begin with "init --demo", and
// the later commands in a test build on what the earlier ones stored. The expected statuses
// separate a command line the tool cannot accept (2) from a command that is well formed but fails
// (1).
struct ToolRun {
  int status;
  std::string out;
};

class ToolTest : public StoreTest {
protected:
  // Runs the tool on this test's store; `input` goes to its standard input.
  ToolRun Tool(const std::string& args, const std::string& input = "") {
    // A PostgreSQL URI has to go through --store; a plain file path goes through --db. The same
    // test bodies can thus run on either kind of database.
    return ToolOn(IsPgUri(paths.database) ? "--store '" + paths.database + "'" : "--db '" + paths.database + "'", args,
                  input);
  }
  // Runs the tool on the store `store` names (--db FILE or --store TEXT).
  ToolRun ToolOn(const std::string& store, const std::string& args, const std::string& input = "") {
    // Input goes through a file, so the tool meets end of file at once when `input` is empty and
    // never waits on the standard input of the test program.
    std::string in = folder + "/stdin.txt";
    // Some tests delete the folder, or run the tool before anything has created it; without this
    // the fopen below would have no directory to write in.
    if (!fs::exists(folder)) MakeFolder();
    FILE* f = std::fopen(in.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    // The paths are wrapped in single quotes, but `args` is handed to the shell as it stands, so a
    // test must quote arguments that contain special characters. 2>&1 puts error messages into the
    // same text as normal output, which lets tests look for both in `out`.
    std::string cmd = std::string(TARVO_CDS_TOOL) + " " + store + " --key '" + paths.key + "' " + args + " < '" + in +
                      "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    // The pipe is read to its end before pclose waits for the child; waiting first could hang once
    // the output filled the pipe.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A shell that did not exit normally gives -1, which equals none of the statuses the tests
    // expect.
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // The files beside the store that SQLite leaves when a connection was not closed (or was opened
  // read-only on a store it could not write).
  std::string LeftBehind() {
    // The names are collected rather than a bool returned, so a failed comparison with "" prints
    // which files remained. With a PostgreSQL URI there are no such files and the result is empty.
    std::string out;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      if (fs::exists(paths.database + suffix)) out += paths.database + suffix + " ";
    return out;
  }
};

TEST_F(ToolTest, DemoUsersAreListedWithSecretsMasked) {
  ASSERT_EQ(Tool("init --demo").status, 0);
  ToolRun users = Tool("dump users");
  ASSERT_EQ(users.status, 0) << users.out;
  for (const char* name : {"alice", "bob", "carol"}) EXPECT_NE(users.out.find(name), std::string::npos) << name;
  EXPECT_NE(users.out.find("xxx"), std::string::npos);
  ToolRun all = Tool("dump users --all");
  // Secrets are looked for in both dumps: --all shows more fields but must not lift the masking.
  for (const char* secret : {"alice-demo-pw", "alice-login-pw", "4711"}) {
    EXPECT_EQ(users.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(all.out.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(Tool("dump trunks").out.find("trunk-demo-pw"), std::string::npos);
  ToolRun items = Tool("dump items");
  EXPECT_EQ(items.status, 0) << items.out;
  EXPECT_NE(items.out.find("Server      GlobalConfig  PublicServerIPAddress"), std::string::npos) << items.out;
  // init must not overwrite: on a store that already exists it fails with status 1.
  EXPECT_EQ(Tool("init").status, 1) << "a second init over the store";
}

TEST_F(ToolTest, EditsAndQueries) {
  ASSERT_EQ(Tool("init --demo").status, 0);
  // A "-" as the password means that it is read from standard input. The line break after
  // "frank-pw" is not part of it, as the decrypted value compared below shows.
  ToolRun add = Tool("add-user frank --sip-user frank --sip-password - --pin 5555 --number 206 --location 2",
                 "frank-pw\n");
  ASSERT_EQ(add.status, 0) << add.out;
  // This manager stays open while further tool runs change the store, so the later reads through
  // `m` also check that it sees what another process wrote.
  CMLibManager m = Manager();
  STarvoServer::CMUserPrimaryCollection users(true);
  STarvoServer::CMUserEntry frank = m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"frank", false);
  EXPECT_EQ(frank.get_SIPPasswordDecrypted(), L"frank-pw");
  EXPECT_EQ(frank.get_InternalNumberEntryCollection().get_Item(0).get_Number(), L"206");

  // The id differs from frank's in case alone and still counts as taken.
  EXPECT_EQ(Tool("add-user frank2 --sip-user FRANK").status, 1);  // a duplicate SIP user id
  EXPECT_EQ(Tool("add-number frank 2a").status, 1);
  EXPECT_EQ(Tool("set-user frank Locked true").status, 0);
  // An unknown field name gives status 1, not 2: the command itself is well formed.
  EXPECT_EQ(Tool("set-user frank NoSuchField 1").status, 1);
  // A trunk made a live link to a provider; its password read from standard input.
  EXPECT_EQ(Tool("set-trunk provider SIPRealm 192.0.2.1:5070").status, 0);
  EXPECT_EQ(Tool("set-trunk provider LinkType 11").status, 0);
  EXPECT_EQ(Tool("set-trunk provider SIPPassword -", "new-trunk-pw\n").status, 0);
  EXPECT_EQ(Tool("set-trunk nosuchtrunk LinkType 11").status, 1);
  STarvoServer::CMPortPrimaryCollection ports(true);
  STarvoServer::CMPortEntry trunk = m.GetTarvoServerFacade().AddPortWithH323Alias(ports, L"provider");
  EXPECT_EQ(trunk.get_SIPRealm(), L"192.0.2.1:5070");
  EXPECT_EQ(trunk.get_LinkType(), 11);
  EXPECT_EQ(trunk.get_SIPPasswordDecrypted(), L"new-trunk-pw");
  EXPECT_EQ(Tool("dump trunks").out.find("new-trunk-pw"), std::string::npos);
  EXPECT_EQ(Tool("set-global SMTPPassword -", "smtp-pw\n").status, 0);
  EXPECT_EQ(m.GetGlobalConfigEnum().GetCurrentObject().get_SMTPPasswordDecrypted(), L"smtp-pw");
  // The value is checked before it is stored: 7 is refused, while other tests here set the same
  // field to 1.
  EXPECT_EQ(Tool("set-global LogCDRMode 7").status, 1);
  EXPECT_EQ(Tool("dump globals").out.find("smtp-pw"), std::string::npos);

  // One hit now and none after del-user below: together they show that deleting a user also
  // removes the numbers assigned to it.
  ToolRun owner = Tool("query owner 206");
  EXPECT_NE(owner.out.find("possible hits: 1"), std::string::npos) << owner.out;
  EXPECT_NE(Tool("query route 0891234 --caller 1").out.find("PSTN"), std::string::npos);
  // The PIN can be read from standard input here too, again without its line break.
  EXPECT_NE(Tool("query user pin -", "5555\n").out.find("frank"), std::string::npos);
  EXPECT_EQ(Tool("del-user frank").status, 0);
  EXPECT_NE(Tool("query owner 206").out.find("possible hits: 0"), std::string::npos);
}

// A connection text of the CDR database with a password: held encrypted in the store, read back in the
// clear, and dumped with the password masked.
TEST_F(ToolTest, TheCdrDatabaseConnectionIsEncryptedAndDumpedWithoutItsPassword) {
  ASSERT_EQ(Tool("init --demo").status, 0);
  const std::string uri = "postgresql://tarvo:Geheim-4711@/cdr?host=/run/postgresql";
  // Given as "-", the text comes from standard input: the password never shows in the process list.
  ASSERT_EQ(Tool("set-global CDRDBConn -", uri + "\n").status, 0);
  // The library gives back the whole text, password included, so encryption in the store is
  // invisible to its callers.
  EXPECT_EQ(Manager().GetGlobalConfigEnum().GetCurrentObject().get_CDRDBConn(), SConfigStore::FromUtf8(uri));
  // Reads the raw column, past the library's decryption. rfind with start position 0 can match
  // only at the front, so a result of 0 means that the text begins with "enc1:".
  const std::string stored = Scalar(paths.database, "SELECT CDRDBConn FROM GlobalConfig");
  EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
  ToolRun dump = Tool("dump globals --all");
  EXPECT_EQ(dump.status, 0) << dump.out;
  // Just the password part is replaced by xxx; user, database and host stay readable, even with
  // --all.
  EXPECT_NE(dump.out.find("postgresql://tarvo:xxx@/cdr?host=/run/postgresql"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find("Geheim-4711"), std::string::npos) << dump.out;
  // The raw bytes are searched as well, since a clear text could remain in the file outside the
  // column. The -wal file is included because SQLite may hold recent changes there before they
  // reach the main file.
  EXPECT_EQ(FileText(paths.database).find("Geheim-4711"), std::string::npos);
  EXPECT_EQ(FileText(paths.database + "-wal").find("Geheim-4711"), std::string::npos);
}

TEST_F(ToolTest, CallListsAreDumped) {
  ASSERT_EQ(Tool("init --demo").status, 0);
  {
    // The records are made through the library, in a block of their own, and the manager is closed
    // before the tool reads the store.
    CMLibManager m = Manager();
    auto f = m.GetTarvoServerFacade();
    STarvoServer::CMUserPrimaryCollection users(true);
    auto bob = f.AddUserByUserID(users, 2, false);
    bob.AddPhoneCall(f, 4711, L"201", L"Alice Archer", STarvoServer::DivertedToVoicemail, CMSDateTime::Now(),
                     L"202", L"Bob Baker");
    STarvoServer::CMRedialItemEntry item = STarvoServer::CMRedialItemEntry::New();
    item.set_Number(L"0301234567");
    item.set_Name(L"Hotline");
    bob.AddRedialItem(f, item);
    f.AddPhoneCallbackRequest(4711, 1, L"202", L"Bob Baker", 2, STarvoServer::CallbackRequested);
    m.Close();
  }
  struct Case {
    const char* what;
    std::vector<const char*> seen;
  };
  // Each case lists a column heading and some stored values. The spaces around the 5 make it match
  // as a value of its own and not as a digit inside a longer number.
  for (const Case& c : {Case{"phonecalls", {"TarvoPhoneCallID", "4711", "Alice Archer", "Bob Baker", "  5  "}},
                        Case{"redialitems", {"RedialItemID", "0301234567", "Hotline"}},
                        Case{"callbacks", {"RequestingUserID", "4711", "Bob Baker"}}}) {
    ToolRun run = Tool(std::string("dump ") + c.what);
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char* text : c.seen) EXPECT_NE(run.out.find(text), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(ToolTest, FilesAreStoredByNameScopeAndUser) {
  ASSERT_EQ(Tool("init --demo").status, 0);
  const std::string script = folder + "/mine.vbs";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the tool reads it. A named stream would still be open at that point.
  std::ofstream(script, std::ios::binary) << "' ScriptVersion: 1\nSub main\nEnd Sub\n";
  ToolRun put = Tool("put-file callrouting.vbs " + script + " --scope User --user alice");
  ASSERT_EQ(put.status, 0) << put.out;
  std::ofstream(script, std::ios::binary) << "' ScriptVersion: 2\n";
  // Same name, scope and user as before, so the stored file is replaced. The scope is written in
  // lower case this time, which must be accepted like "User".
  ASSERT_EQ(Tool("put-file callrouting.vbs " + script + " --scope user --user alice --description mine").status, 0);
  // The content is the same script text as above. As no category is given in either command, the
  // different categories checked below cannot come from the content.
  ASSERT_EQ(Tool("put-file hello.wav " + script + " --scope Global").status, 0);

  CMLibManager m = Manager();
  SFiles::CMFilesFacade files = m.GetFilesFacade();
  // Looks for the file under user ID 1, which is alice in the demo data.
  auto own = files.GetFileList(L"callrouting.vbs", SFiles::User, 1, false);
  ASSERT_EQ(own.get_Count(), 1) << "replaced, not added";
  std::vector<unsigned char> content = files.GetTarvoFileBuffer(own.get_Item(0));
  EXPECT_EQ(std::string(content.begin(), content.end()), "' ScriptVersion: 2\n");
  EXPECT_EQ(own.get_Item(0).get_Category(), L"CallRoutingScripts");
  EXPECT_EQ(own.get_Item(0).get_Description(), L"mine");
  EXPECT_EQ(files.GetFileList(L"hello.wav", SFiles::Global, 0, false).get_Item(0).get_Category(), L"Other");
  // The demo's default script is there for everybody.
  auto demo = files.GetFileList(L"callrouting.vbs", SFiles::SystemDefault, 0, false);
  ASSERT_EQ(demo.get_Count(), 1);
  content = files.GetTarvoFileBuffer(demo.get_Item(0));
  EXPECT_NE(std::string(content.begin(), content.end()).find("ScriptVersion:"), std::string::npos);

  // The first four cases contradict the rules for --scope and give 2: User without a user, Global
  // with one, a scope that cannot be chosen, and no scope at all. The last two are valid command
  // lines whose file or user does not exist, and give 1.
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"put-file a.vbs " + script + " --scope User", 2},
      {"put-file a.vbs " + script + " --scope Global --user alice", 2},
      {"put-file a.vbs " + script + " --scope Reserved1", 2},
      {"put-file a.vbs " + script, 2},
      {"put-file a.vbs " + folder + "/missing.vbs --scope Global", 1},
      {"put-file a.vbs " + script + " --scope User --user nobody", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Tool(c.args).status, c.status) << c.args;
}

TEST_F(ToolTest, BadInputGivesClearErrors) {
  EXPECT_EQ(Tool("dump users").status, 1);  // no store yet
  ASSERT_EQ(Tool("init").status, 0);
  std::string seed = folder + "/bad.sql";
  FILE* f = std::fopen(seed.c_str(), "w");
  // The first statement is valid and the second names a column that does not exist, so the failure
  // comes after a row has already been inserted.
  std::fputs("INSERT INTO Locations (Name) VALUES ('a');\nINSERT INTO Locations (Nme) VALUES ('b');\n", f);
  std::fclose(f);
  ToolRun load = Tool("load '" + seed + "'");
  EXPECT_EQ(load.status, 1);
  EXPECT_NE(load.out.find("bad.sql:2:"), std::string::npos) << load.out;
  EXPECT_EQ(Tool("dump locations").out.find(" a"), std::string::npos);
  EXPECT_EQ(Tool("dump nothing").status, 2);
  EXPECT_EQ(Tool("frobnicate").status, 2);
}

TEST_F(ToolTest, EveryCommandClosesTheStoreBehindIt) {
  // The order matters: frank must exist before 207 is added, and 207 before its owner is queried.
  // The last command fails on purpose, so that closing the store is checked on an error path as
  // well.
  const std::pair<const char*, int> commands[] = {
      {"init --demo", 0},           {"dump users", 0},        {"set-global LogCDRMode 1", 0},
      {"add-user frank --number 206", 0}, {"add-number frank 207", 0}, {"query owner 207", 0},
      {"del-user frank", 0},        {"add-number nobody 300", 1},
  };
  for (const auto& [command, status] : commands) {
    SCOPED_TRACE(command);
    ToolRun run = Tool(command);
    EXPECT_EQ(run.status, status) << run.out;
    EXPECT_EQ(LeftBehind(), "");
  }
}

TEST_F(ToolTest, AStoreMadeReadOnlyIsDumpedWithoutLeavingFilesBehind) {
  CDS_SQLITE_ONLY();
  ASSERT_EQ(Tool("init --demo").status, 0);
  ASSERT_EQ(::chmod(paths.database.c_str(), 0400), 0);
  // The second run shows that the first left nothing that would hinder the next reader.
  for (int run = 0; run < 2; ++run) {
    ToolRun dump = Tool("dump users");
    EXPECT_EQ(dump.status, 0) << dump.out;
    EXPECT_NE(dump.out.find("alice"), std::string::npos) << dump.out;
    EXPECT_EQ(LeftBehind(), "");
  }
  EXPECT_EQ(Tool("query owner 201").status, 0);
  EXPECT_EQ(LeftBehind(), "");
  // With write permission back, a change must succeed, so the read-only runs have not left the
  // store unusable.
  ASSERT_EQ(::chmod(paths.database.c_str(), 0600), 0);
  ToolRun set = Tool("set-global LogCDRMode 1");
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(LeftBehind(), "");
}

TEST_F(ToolTest, FilesThatAreNoStoreOrOpenToOthersAreRefusedUnchanged) {
  CDS_SQLITE_ONLY();
  struct Case {
    const char* name;
    // Spoils a freshly made store in one particular way; it gets the database path and its folder.
    std::function<void(const std::string& db, const std::string& folder)> arrange;
    std::string message;
  };
  // The messages contain this test's own paths and are compared in full. In mode 0606 the write
  // bit for others is set, and in 0770 the one for the group; either is enough for a refusal.
  const Case cases[] = {
      {"empty", [](const std::string& db, const std::string&) { std::ofstream(db, std::ios::trunc); },
       paths.database + ": not a configuration store (empty file), run tarvo-cds init"},
      {"not a database",
       [](const std::string& db, const std::string&) { std::ofstream(db, std::ios::trunc) << "no database"; },
       paths.database + ": not a configuration store (file is not a database)"},
      {"world-writable", [](const std::string& db, const std::string&) { ::chmod(db.c_str(), 0606); },
       "the configuration store " + paths.database + " is writable by other users (mode 0606); it must not be group- or world-writable"},
      {"group-writable folder", [](const std::string&, const std::string& dir) { ::chmod(dir.c_str(), 0770); },
       "the folder " + folder + " of the configuration store is writable by other users (mode 0770); it must not be "
       "group- or world-writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, so damage or modes from the previous one cannot carry over.
    // ToolOn makes the folder again.
    fs::remove_all(folder);
    ASSERT_EQ(Tool("init --demo").status, 0);
    c.arrange(paths.database, folder);
    // The bytes are taken after the damage is done, because the refused commands must leave the
    // file exactly as they found it, even if it is empty or no database.
    std::ifstream in(paths.database, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One command that reads and one that writes: both must be refused with the same message.
    for (const char* command : {"dump users", "set-global LogCDRMode 1"}) {
      ToolRun run = Tool(command);
      EXPECT_EQ(run.status, 1) << command;
      EXPECT_EQ(run.out, "tarvo-cds: " + c.message + "\n") << command;
    }
    std::ifstream after(paths.database, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);
    EXPECT_EQ(LeftBehind(), "");
    ::chmod(folder.c_str(), 0700);
  }
  // The advice given for an empty file works.
  fs::remove_all(folder);
  // The folder is needed before the tool runs this time, as the empty file is created in it first.
  // Mode 0600 then keeps the file from being refused as writable by others.
  MakeFolder();
  std::ofstream(paths.database, std::ios::trunc);
  ::chmod(paths.database.c_str(), 0600);
  EXPECT_EQ(Tool("init --demo").status, 0);
  EXPECT_EQ(Tool("dump users").status, 0);
}

// A store copied to the other kind of database and back (on SQLite: to another file and back) shows
// every table as it was; a copy onto an existing store is refused and changes nothing.
TEST_F(ToolTest, CopyToTheOtherDatabaseAndBackGivesTheSameDump) {
  ASSERT_EQ(Tool("init --demo").status, 0);
  ASSERT_EQ(Tool("add-user frank --sip-user frank --sip-password - --pin 5555 --number 206", "frank-pw\n").status, 0);
  // Zero bytes at both ends and a 0xFF show whether binary data survives: handling it as a C
  // string would cut it off, and 0xFF is not valid in UTF-8.
  const std::vector<unsigned char> frankData = {0, 0xFF, 'x', 0};
  {
    CMLibManager m;
    m.set_WSBaseUrl(IsPgUri(paths.database) ? FromUtf8(paths.database) : L"file:" + FromUtf8(paths.database));
    m.set_KeyFilePath(paths.key);
    STarvoServer::CMUserPrimaryCollection users(true);
    m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"frank", true).SetUserConfigData(frankData);
    m.Close();
  }
  const std::string other = "sqlite:" + folder + "/copy.db";
  std::string back = "sqlite:" + folder + "/back.db";
  if (OnPostgres()) {
    const std::string name = DatabaseName() + "_back";
    // A database left by an earlier run would make CREATE DATABASE fail; FORCE ends connections
    // that are still open to it. An empty result from PgExec means no error.
    ASSERT_EQ(PgExec(Pg().baseUri, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"), "");
    ASSERT_EQ(PgExec(Pg().baseUri, "CREATE DATABASE " + name), "");
    back = PgDatabaseUri(name);
  }
  ToolRun there = Tool("copy --to '" + other + "'");
  ASSERT_EQ(there.status, 0) << there.out;
  // The source is now the first copy, not the original, so `back` has been through both
  // conversions.
  ToolRun again = ToolOn("--store '" + other + "'", "copy --to '" + back + "'");
  ASSERT_EQ(again.status, 0) << again.out;
  if (OnPostgres()) {
    const std::string password = Pg().baseUri.substr(Pg().baseUri.find(':', 13) + 1, 32);
    EXPECT_EQ(again.out.find(password.substr(0, 8)), std::string::npos) << again.out;
  }
  // Every table, every field, as the tool's dump --all shows them (read in this process: one tool run
  // per table and store would take minutes).
  auto everything = [&](const std::string& store) {
    CMLibManager m;
    m.set_WSBaseUrl(IsPgUri(store) ? FromUtf8(store) : L"file:" + FromUtf8(store));
    m.set_KeyFilePath(paths.key);
    m.set_ReadOnly(true);
    std::string out;
    for (const Detail::TableDef* t : Detail::StoredTables()) {
      out += t->storeName + "\n";
      for (auto& e : Admin::ReadTable(m, t->storeName)) {
        // A null field is written as "-" and an empty text as nothing, so a copy that turned one
        // into the other would give a different dump.
        for (auto& f : Admin::TableFields(t->storeName))
          out += (e.IsFieldNull(FromUtf8(f)) ? std::string("-") : ToUtf8(e.GetFieldText(FromUtf8(f)))) + "|";
        out += "\n";
      }
    }
    // The configuration items are read by a call of their own and added after the tables.
    for (auto& row : Admin::ReadConfigItems(m)) out += row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3] + "\n";
    m.Close();
    return out;
  };
  const std::string original = everything(paths.database);
  // Guards the comparisons below: without it, dumps that were all empty would also be equal.
  EXPECT_NE(original.find("frank"), std::string::npos);
  // The lambda adds "file:" to a plain path itself, so the --store text with its "sqlite:" prefix
  // goes through StoreDatabase first.
  EXPECT_EQ(everything(Admin::StoreDatabase(other)), original);
  EXPECT_EQ(everything(Admin::StoreDatabase(back)), original);
  EXPECT_EQ(ToolOn("--store '" + back + "'", "dump files --all").out, Tool("dump files --all").out);
  // The copies hold the secrets as the original does (same key), and take new records after the copied ones.
  CMLibManager m;
  m.set_WSBaseUrl(FromUtf8(back));
  m.set_KeyFilePath(paths.key);
  STarvoServer::CMUserPrimaryCollection users(true);
  // Decrypting with the original key file works only if the encrypted value came through both
  // copies intact.
  EXPECT_EQ(m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"frank", true).get_SIPPasswordDecrypted(),
            L"frank-pw");
  EXPECT_EQ(m.GetTarvoServerFacade().AddUserByGenericString(users, 1, L"frank", true).GetUserConfigData(), frankData);
  m.Close();
  ASSERT_EQ(ToolOn("--store '" + back + "'", "add-user gina --number 207").status, 0);
  // Onto an existing store: refused, the target as it was.
  const std::string before = ToolOn("--store '" + other + "'", "dump users --all").out;
  ToolRun onto = Tool("copy --to '" + other + "'");
  EXPECT_EQ(onto.status, 1) << onto.out;
  EXPECT_NE(onto.out.find("already exists"), std::string::npos) << onto.out;
  EXPECT_EQ(ToolOn("--store '" + other + "'", "dump users --all").out, before);
}

}  // namespace
}  // namespace cdstest
