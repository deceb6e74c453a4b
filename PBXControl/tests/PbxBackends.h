// The real back ends of call-flow tests: the configuration store on a demo database of the test's own
// (with the server's cache over it) and the CDR manager writing its CSV file into the test's folder,
// both registered in the PBX services. Needs the virtual-time environment (the cache's and the
// manager's work items run in runUntilIdle()).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Gatekeeper/CdrManager.h"
#include "PbxTestClock.h"
#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

namespace PbxTest {

class PbxBackends {
public:
  PbxBackends() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    folder = SConfigStore::Admin::TarvoHome() + "/t/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    // No poller thread: the tests poll the store's changes themselves (PollChanges).
    SetOption(L"DBPollingInterval", 0);
    store = SConfigStore::Admin::StorePaths{folder + "/store.db", SConfigStore::Admin::DefaultPaths().key};
    SConfigStore::Admin::CreateStore(store);
    SConfigStore::Admin::LoadSeed(store, SConfigStore::Admin::DemoSeed(), "demo.sql");

    cache = std::make_unique<CDS::SCDSManager>();
    cache->Initialize(L"file:" + SConfigStore::FromUtf8(store.database));
    cache->InitDatabase();
    VkGk::SCDRManagerImpl::ResetLastCallIdForTests(0);
    cdrs = std::make_unique<VkGk::SCDRManagerImpl>(L"Tarvo test");
    const std::wstring path = SConfigStore::FromUtf8(CdrPattern());
    EXPECT_EQ(cdrs->Init(&path, 1, 0), 0) << "CDR manager";
    PBXCtl::PBXServices().configCache = cache.get();
    PBXCtl::PBXServices().cdrManager = cdrs.get();
  }
  ~PbxBackends() {
    PBXCtl::PBXServices().configCache = nullptr;
    PBXCtl::PBXServices().cdrManager = nullptr;
    runUntilIdle();
    cdrs.reset();
    runUntilIdle();
    cache.reset();
    runUntilIdle();
  }
  PbxBackends(const PbxBackends&) = delete;
  PbxBackends& operator=(const PbxBackends&) = delete;

  CDS::SCDSManager& Store() { return *cache; }
  // A field of a user in the store, as an administrator sets it (-1: unset); the cache sees it at once.
  void SetUserField(int user, const wchar_t* field, int value) {
    SConfigStore::STarvoServer::CMUserEntry entry = cache->GetUsrID(user, true);
    if (value < 0)
      entry.SetFieldNull(field);
    else
      entry.SetFieldText(field, std::to_wstring(value));
    entry.Update(true);
  }
  VkGk::SCDRManagerImpl& Cdrs() { return *cdrs; }
  const std::string& Folder() const { return folder; }
  const SConfigStore::Admin::StorePaths& StorePaths() const { return store; }
  // The manager numbers its files: "cdr.csv" is written as "cdr0.csv" and so on.
  std::string CdrPattern() const { return folder + "/cdr.csv"; }
  std::string CdrFile() const { return SConfigStore::ToUtf8(cdrs->GetCurrentFileName()); }

  // The committed records of the current file, each by its column names ("CallId", "State",
  // "DisconnectReason", ...). The version line and the header are not records.
  using CdrRow = std::map<std::string, std::string>;
  std::vector<CdrRow> CdrRows() const {
    std::vector<CdrRow> rows;
    std::vector<std::string> header;
    std::ifstream in(CdrFile());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("\"CallId\",", 0) == 0) {
        header = CsvFields(line);
        continue;
      }
      if (header.empty() || line.empty()) continue;
      std::vector<std::string> fields = CsvFields(line);
      CdrRow row;
      for (size_t i = 0; i < fields.size() && i < header.size(); ++i) row[header[i]] = fields[i];
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Makes the next `times` store operations named `operation` ("AddPhoneCall", ...) raise the store's
  // concurrency exception; counts every operation by name.
  void FailNext(const std::string& operation, int times = 1) {
    failing = operation;
    failures = times;
    cache->GetLibManager().SetStoreCallHook([this](std::string_view op) {
      if (op == failing && failures > 0) {
        --failures;
        throw SConfigStore::CMSDBConcurrencyException(L"changed meanwhile");
      }
    });
  }

  // Hands the store's changes since the last poll to the cache's callbacks (then run them).
  int PollChanges() {
    int n = cache->GetLibManager().PollDBDataChanges();
    runUntilIdle();
    return n;
  }

#ifdef TARVO_CDS_TOOL
  // `tarvo-cds dump what` on the test's store, as an administrator would read it.
  std::string Dump(const std::string& what) const {
    // The store writes call lists and devices behind the caller; reading its change log writes what
    // is queued first, so that another program sees it.
    cache->GetLibManager().PollDBDataChanges();
    runUntilIdle();
    std::string cmd = std::string(TARVO_CDS_TOOL) + " --db '" + store.database + "' --key '" + store.key +
                      "' dump " + what + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
#endif

  // Fields of one CSV line: each in double quotes, an inner quote doubled.
  static std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') field += '"', ++i;
        else if (c == '"') quoted = false;
        else field += c;
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        out.push_back(std::exchange(field, {}));
      } else if (c != '\r') {
        field += c;
      }
    }
    out.push_back(field);
    return out;
  }

private:
  static void SetOption(const std::wstring& name, uint32_t value) {
    Tools::SConfig cfg(Tools::SConfig::SourceRegistry);
    Tools::Plat::SetValue(Tools::Plat::Hive::User, cfg.GetSectionKey(), Tools::Plat::MakeDwordValue(name, value));
  }

  std::string folder;
  SConfigStore::Admin::StorePaths store;
  std::unique_ptr<CDS::SCDSManager> cache;
  std::unique_ptr<VkGk::SCDRManagerImpl> cdrs;
  std::string failing;
  int failures = 0;
};

}  // namespace PbxTest
