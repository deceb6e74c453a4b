#include "velklib/Exception.h"

#include "velklib/Trace.h"

#include "Faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace Tools;
using Faults::Divide;
using Faults::WriteTo;

namespace {

__attribute__((noipa, no_sanitize("address", "undefined"))) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0];  // never: the recursion ends in the overflow
  return Recurse(depth + 1) + frame[0];
}

void FaultInAnUntranslatedThread() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(SIGSEGV, SIG_DFL);  // a sanitizer's own handler would otherwise be the action kept
  std::thread([] { InstallTranslator(); }).join();  // handlers now in place for the process
  std::thread([] { WriteTo(nullptr); }).join();
}

struct Outcome {
  std::string description;
  std::string traced;
  int accessKind = -1;
  const void* accessAddress = reinterpret_cast<const void*>(1);
  bool wentOn = false;
};

}  // namespace

TEST(StructuredException, FaultsInATranslatedThreadArriveAsExceptions) {
  Outcome division;
  Outcome nullWrite;
  std::thread t([&] {
    InstallTranslator();
    try {
      Divide(1, 0);
    } catch (const SAccessViolation&) {
      division.description = "wrong class";
    } catch (const SStructuredException& e) {
      division.description = e.GetDescription();
      std::ostringstream line;
      PrintStructuredException(line, e);
      division.traced = line.str();
      division.wentOn = dynamic_cast<const SDivideByZero*>(&e) != nullptr;
    }
    try {
      WriteTo(nullptr);
    } catch (const SAccessViolation& e) {
      nullWrite.description = e.GetDescription();
      nullWrite.accessKind = e.GetAccessKind();
      nullWrite.accessAddress = e.GetAccessAddress();
      std::ostringstream line;
      PrintAccessViolation(line, e);
      nullWrite.traced = line.str();
    }
    // And the thread carries on: a second fault is translated the same way.
    try {
      Divide(7, 0);
    } catch (const SDivideByZero&) {
      nullWrite.wentOn = true;
    }
    UninstallTranslator();
  });
  t.join();

  EXPECT_EQ(division.description, "SDivideByZero 0xC0000094");
  EXPECT_TRUE(division.wentOn) << "not an SDivideByZero";
  EXPECT_EQ(division.traced.rfind("() ###### SDivideByZero 0xC0000094 ######\nthrown from: ", 0), 0u)
      << division.traced;

  EXPECT_EQ(nullWrite.description, "SAccessViolation 0xC0000005");
  EXPECT_EQ(nullWrite.accessKind, SAccessViolation::Write);
  EXPECT_EQ(nullWrite.accessAddress, nullptr);
  EXPECT_EQ(nullWrite.traced.rfind("() ###### SAccessViolation 0xC0000005 ######\nwrite access to: "
                                   "0000000000000000\nthrown from: ",
                                   0),
            0u)
      << nullWrite.traced;
  EXPECT_TRUE(nullWrite.wentOn);
}

TEST(StructuredException, ReadOfAnUnmappedPageIsAReadAccess) {
  long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  int kind = -1;
  const void* where = nullptr;
  std::thread t([&] {
    InstallTranslator();
    try {
      volatile int* p = static_cast<volatile int*>(mem);
      [&]() __attribute__((no_sanitize("address"))) { (void)*p; }();
    } catch (const SAccessViolation& e) {
      kind = e.GetAccessKind();
      where = e.GetAccessAddress();
    }
  });
  t.join();
  munmap(mem, static_cast<size_t>(page));
  EXPECT_EQ(kind, SAccessViolation::Read);
  EXPECT_EQ(where, mem);
}

TEST(StructuredException, TranslatorBuildsTheClassForEachCode) {
  SDelayLoadInfo byName{"lcr.dll", true, "LcrInit", 0};
  SDelayLoadInfo byOrdinal{"lcr.dll", false, nullptr, 12};
  struct Case {
    uint32_t code;
    const SDelayLoadInfo* info;
    std::string description;
  };
  const Case cases[] = {
      {StatusIntegerDivideByZero, nullptr, "SDivideByZero 0xC0000094"},
      {StatusFloatDivideByZero, nullptr, "SDivideByZero 0xC000008E"},
      {StatusStackOverflow, nullptr, "SStackOverflow C00000FD"},
      {StatusInvalidHandle, nullptr, "SInvalidHandle C0000008"},
      {StatusNoMemory, nullptr, "SNoMemory C0000017"},
      {StatusIllegalInstruction, nullptr, "SStructuredException C000001D"},
      {0x80000003u, nullptr, "SStructuredException 80000003"},
      {0x1Au, nullptr, "SStructuredException 1A"},
      {StatusDelayLoadModuleNotFound, &byName, "SModuleNotFoundException lcr.dll"},
      {StatusDelayLoadProcNotFound, &byName, "SProcNotFoundException lcr.dllLcrInit"},
      {StatusDelayLoadProcNotFound, &byOrdinal, "SProcNotFoundException lcr.dllOrdinal 12"},
      {StatusDelayLoadProcNotFound, nullptr, "SProcNotFoundException "},
  };
  for (const Case& c : cases) {
    SExceptionRecord record;
    record.code = c.code;
    record.address = &cases;
    if (c.info) {
      record.numberParameters = 1;
      record.information[0] = reinterpret_cast<uintptr_t>(c.info);
    }
    SExceptionPointers pointers{&record, nullptr};
    try {
      TranslateStructuredException(c.code, &pointers);
    } catch (const SStructuredException& e) {
      EXPECT_EQ(e.GetDescription(), c.description);
      EXPECT_EQ(e.GetCode(), c.code);
      EXPECT_EQ(e.GetAddress(), &cases);
      // Copies keep the dynamic class's fields.
      if (auto* p = dynamic_cast<const SProcNotFoundException*>(&e)) {
        SProcNotFoundException copy(*p);
        EXPECT_EQ(copy.GetDescription(), c.description);
      }
    }
  }
}

TEST(StructuredException, AccessFieldsNeedTwoParameters) {
  SExceptionRecord record;
  record.code = StatusAccessViolation;
  record.numberParameters = 2;
  record.information[0] = 7;  // not a known kind: read
  record.information[1] = 0x1234;
  SAccessViolation e(SExceptionPointers{&record, nullptr});
  EXPECT_EQ(e.GetAccessKind(), SAccessViolation::Read);
  EXPECT_EQ(e.GetAccessAddress(), reinterpret_cast<const void*>(0x1234));

  record.numberParameters = 1;
  SAccessViolation bare(SExceptionPointers{&record, nullptr});
  EXPECT_EQ(bare.GetAccessAddress(), nullptr);
}

TEST(StructuredExceptionDeathTest, FaultWithoutTranslatorKeepsTheDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FaultInAnUntranslatedThread(), testing::KilledBySignal(SIGSEGV), "");
}

TEST(StructuredExceptionDeathTest, StackOverflowTracesAndEndsWithExitCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TraceInit();
        TraceSetStream(&std::cerr);
        TraceRegisterModule("VelkLib   ", 2);
        std::thread t([] {
          InstallTranslator();
          try {
            Recurse(0);
          } catch (...) {
          }
          _exit(3);  // an overflow must never come back
        });
        t.join();
      },
      testing::ExitedWithCode(1), "###### SStackOverflow C00000FD ######");
}

TEST(MemoryTest, ReadableAndWritableRanges) {
  long page = sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(
      mmap(nullptr, static_cast<size_t>(3 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  mprotect(mem + page, static_cast<size_t>(page), PROT_READ);
  mprotect(mem + 2 * page, static_cast<size_t>(page), PROT_NONE);

  int local = 0;
  EXPECT_FALSE(IsBadReadPtr(&local, sizeof local));
  EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
  EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
  EXPECT_FALSE(IsBadReadPtr(mem, static_cast<size_t>(2 * page)));
  EXPECT_TRUE(IsBadReadPtr(mem + page, static_cast<size_t>(page) + 1));  // runs into the last page
  EXPECT_TRUE(IsBadReadPtr(mem + 2 * page + 8, 4));

  EXPECT_FALSE(IsBadWritePtr(&local, sizeof local));
  EXPECT_FALSE(IsBadWritePtr(mem, static_cast<size_t>(page)));
  EXPECT_TRUE(IsBadWritePtr(mem + page - 4, 8));
  EXPECT_TRUE(IsBadWritePtr(nullptr, 4));
  munmap(mem, static_cast<size_t>(3 * page));
}

// The probe reads through the kernel by process id: a forked child must probe its own memory, not
// its parent's (where the page below is still mapped).
TEST(MemoryTest, AForkedChildProbesItsOwnMemory) {
  const long page = sysconf(_SC_PAGESIZE);
  int local = 0;
  EXPECT_FALSE(IsBadReadPtr(&local, sizeof local));  // the parent has probed (and knows its id)
  auto* mem = static_cast<char*>(
      mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  const pid_t child = fork();
  if (child == 0) {
    munmap(mem, static_cast<size_t>(page));
    const bool right = IsBadReadPtr(mem, 1) && !IsBadReadPtr(&local, sizeof local);
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(IsBadReadPtr(mem, 1));
  munmap(mem, static_cast<size_t>(page));
}

TEST(StructuredException, TranslatedFaultsAreOfferedToTheRegisteredDumpWriterFirst) {
  static std::atomic<int> offers{0};
  static std::atomic<bool> wrongArguments{false};
  SetFaultDumpWriter([](bool terminate, uint32_t processId, const SExceptionPointers* pointers) -> uint32_t {
    if (terminate || processId != 0 || !pointers || !pointers->record) wrongArguments = true;
    ++offers;
    return 0;
  });
  bool caught = false;
  std::thread([&] {
    InstallTranslator();
    try {
      WriteTo(nullptr);
    } catch (const SAccessViolation&) {
      caught = offers.load() == 1;  // offered before it was thrown
    }
  }).join();
  SetFaultDumpWriter(nullptr);
  EXPECT_TRUE(caught);
  EXPECT_EQ(offers.load(), 1);
  EXPECT_FALSE(wrongArguments.load());
}
