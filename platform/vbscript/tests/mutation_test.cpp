// Seeded mutations of the corpus (bytes flipped, text cut, pieces repeated or dropped, stray
// characters put in) must end in a result or an error report, never in a crash or a hang: every
// run is stopped after 100 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "vbscript/Engine.h"
#include "vbscript/ScriptText.h"

namespace {

namespace fs = std::filesystem;

class SQuietConsole : public Vbs::SHostObject {
public:
  bool GetMemberId(std::wstring_view, Vbs::DispId& id) override {
    id = 1;
    return true;
  }
  bool Invoke(Vbs::DispId, unsigned, std::span<Vbs::SVariant* const>, Vbs::SVariant*, Vbs::SHostError&) override {
    return true;
  }
};

std::vector<std::string> CorpusTexts() {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(fs::path(TARVO_TEST_SOURCE_DIR) / "corpus")) {
    if (entry.path().extension() != ".vbs") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    texts.push_back(s.str());
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::string Mutate(std::string text, std::mt19937& random) {
  static const char* const pieces[] = {"(", ")", "\"", "#", "\0", "\r", "\n", ":", " _\n", "End ", "If ",
                                       "Loop", "Next", "Class ", "Sub ", "Set ", ".", ",", "&H", "1e999",
                                       "\xC3", "\xFF\xFE", "Execute \"", "Eval(\"", "ReDim a(", "Me", "=", "'"};
  int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps && !text.empty(); ++i) {
    size_t at = random() % text.size();
    switch (random() % 5) {
      case 0: text[at] = static_cast<char>(random() & 0xFF); break;
      case 1: text.resize(at); break;
      case 2: {
        size_t length = std::min<size_t>(random() % 200, text.size() - at);
        std::string piece = text.substr(at, length);
        text.insert(at, piece);
        break;
      }
      case 3: text.erase(at, std::min<size_t>(random() % 50, text.size() - at)); break;
      default: {
        const char* piece = pieces[random() % std::size(pieces)];
        text.insert(at, piece, piece[0] ? std::strlen(piece) : 1);
      }
    }
  }
  return text;
}

TEST(Mutations, EveryMutatedScriptEndsWithoutCrashOrHang) {
  const std::vector<std::string> corpus = CorpusTexts();
  ASSERT_FALSE(corpus.empty());
  std::mt19937 random(20261213);
  int runs = 0, compiled = 0;
  for (int round = 0; round < 200; ++round) {
    std::string bytes = Mutate(corpus[random() % corpus.size()], random);
    Vbs::SEngine engine;
    int reports = 0;
    engine.SetErrorSink([&](const Vbs::SErrorInfo&) { ++reports; });
    engine.AddNamedItem(L"Console", Vbs::SObjectRef(new SQuietConsole));
    ++runs;
    if (!engine.ParseScriptText(Vbs::DecodeScriptBytes(bytes), L"mutant.vbs")) {
      EXPECT_EQ(1, reports);
      continue;
    }
    ++compiled;
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread stopper([&] {
      std::unique_lock<std::mutex> guard(lock);
      if (!wake.wait_for(guard, std::chrono::milliseconds(100), [&] { return done; })) engine.Interrupt(0xC0DE);
    });
    if (engine.Start() == Vbs::SEngine::EResult::Done) engine.InvokeProcedure(L"main");
    {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
    }
    wake.notify_all();
    stopper.join();
    engine.Close();
  }
  EXPECT_EQ(200, runs);
  EXPECT_GT(compiled, 0);
}

}  // namespace
