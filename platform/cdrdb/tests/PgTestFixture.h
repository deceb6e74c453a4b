// One PostgreSQL server for all tests of a program (SetUpTestSuite), with the skip policy: a machine
// without the server programs, or without the account "postgres" when running as root, skips loudly,
// except under CI=true, where that is a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "PgTestServer.h"

namespace cdrdbtest {

class PgSuite {
public:
  // Starts the server of the suite; call from SetUpTestSuite.
  static void Start() {
    server() = std::make_unique<PgTestServer>();
    bool missing = false;
    if (!server()->Start(why(), missing)) {
      if (missing && !InCi()) {
        std::cerr << "\n*** SKIPPING the PostgreSQL tests: " << why() << " ***\n\n";
        skipped() = true;
      }
      server().reset();
    }
  }
  static void Stop() { server().reset(); }

  static bool Ready() { return server() != nullptr; }

  static PgTestServer& Server() { return *server(); }
  static bool Skipped() { return skipped(); }
  static const std::string& Why() { return why(); }

  static bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
  }

private:
  static std::unique_ptr<PgTestServer>& server() {
    static std::unique_ptr<PgTestServer> s;
    return s;
  }
  static std::string& why() {
    static std::string w;
    return w;
  }
  static bool& skipped() {
    static bool s = false;
    return s;
  }
};

}  // namespace cdrdbtest

// In a test fixture's SetUp: the suite's server, or a loud skip, or a failure.
#define CDRDB_REQUIRE_PG()                                                                       \
  do {                                                                                           \
    if (::cdrdbtest::PgSuite::Skipped())                                                         \
      GTEST_SKIP() << "no PostgreSQL server to test with: " << ::cdrdbtest::PgSuite::Why();      \
    ASSERT_TRUE(::cdrdbtest::PgSuite::Ready()) << "the test's PostgreSQL server did not start: " \
                                               << ::cdrdbtest::PgSuite::Why();                   \
  } while (0)
