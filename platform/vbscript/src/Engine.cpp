#include "vbscript/Engine.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "Interpreter.h"
#include "Parser.h"
#include "velklib/Config.h"

namespace Vbs {

namespace {

uint32_t ConfiguredLocale() {
  try {
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    int lcid = options.GetNumValue("ScriptLocaleID", 1033);
    if (lcid > 0 && FindLocale(static_cast<uint32_t>(lcid))) return static_cast<uint32_t>(lcid);
  } catch (...) {
    // Without settings the engine runs in the default locale.
  }
  return 1033;
}

// Script blocks parsed before, by their name and text: engines given the same block (every call of
// a user runs the user's script) share one parse, which running never changes. Bounded: when full,
// the oldest block goes.
class SParsedBlocks {
public:
  std::shared_ptr<const Ast::SProgram> Find(std::wstring_view text, std::wstring_view blockName) {
    const std::wstring key = Key(text, blockName);
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_blocks.find(key);
    return it == m_blocks.end() ? nullptr : it->second;
  }

  void Add(std::wstring_view text, std::wstring_view blockName, std::shared_ptr<const Ast::SProgram> program) {
    std::wstring key = Key(text, blockName);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_blocks.count(key)) return;
    if (m_order.size() >= kMaxBlocks) {
      m_blocks.erase(m_order.front());
      m_order.pop_front();
    }
    m_order.push_back(key);
    m_blocks.emplace(std::move(key), std::move(program));
  }

private:
  static constexpr size_t kMaxBlocks = 64;

  static std::wstring Key(std::wstring_view text, std::wstring_view blockName) {
    std::wstring key = std::to_wstring(blockName.size());
    key += L':';
    key += blockName;
    key += text;
    return key;
  }

  std::mutex m_lock;
  std::unordered_map<std::wstring, std::shared_ptr<const Ast::SProgram>> m_blocks;
  std::deque<std::wstring> m_order;
};

// Never destroyed: engines may still be parsing while the process exits.
SParsedBlocks& ParsedBlocks() {
  static auto* blocks = new SParsedBlocks;
  return *blocks;
}

}  // namespace

SEngine::SEngine() : m_interpreter(std::make_unique<SInterpreter>()) {
  SetLocale(ConfiguredLocale());
}

SEngine::~SEngine() { Close(); }

void SEngine::AddNamedItem(const std::wstring& name, SObjectRef object) {
  if (!m_closed) m_interpreter->AddNamedItem(name, std::move(object));
}

void SEngine::AddConstants(const std::vector<std::pair<std::wstring, SVariant>>& table) {
  if (m_closed) return;
  m_interpreter->ReserveGlobals(table.size());
  for (const auto& [name, value] : table) m_interpreter->AddConstant(name, value);
}

void SEngine::SetErrorSink(SErrorSink sink) { m_interpreter->SetErrorSink(std::move(sink)); }

bool SEngine::ParseScriptText(std::wstring_view text, std::wstring_view blockName) {
  if (m_closed) return false;
  std::shared_ptr<const Ast::SProgram> program;
  std::vector<std::wstring> lines;
  try {
    program = ParsedBlocks().Find(text, blockName);
    if (!program) {
      program = ParseProgram(text, blockName, EParse::Block);
      ParsedBlocks().Add(text, blockName, program);
    }
    m_interpreter->AddProgram(program);
    return true;
  } catch (const SCompileError& e) {
    if (program) lines = program->lines;
    if (lines.empty()) {
      // The parser failed before it handed out its lines: split them again for the report.
      std::wstring_view rest = text;
      size_t start = 0;
      for (size_t k = 0; k <= rest.size(); ++k) {
        if (k == rest.size() || rest[k] == L'\r' || rest[k] == L'\n') {
          lines.emplace_back(rest.substr(start, k - start));
          if (k < rest.size() && rest[k] == L'\r' && k + 1 < rest.size() && rest[k + 1] == L'\n') ++k;
          start = k + 1;
        }
      }
    }
    m_interpreter->ReportCompileError(e.number, e.pos, std::wstring(blockName), lines);
    return false;
  } catch (const std::bad_alloc&) {
    if (program) lines = program->lines;
    m_interpreter->ReportCompileError(1001, Ast::SPos{1, 0}, std::wstring(blockName), lines);
    return false;
  }
}

SEngine::EResult SEngine::Start() {
  if (m_closed) return EResult::ErrorReported;
  switch (m_interpreter->RunPending()) {
    case SInterpreter::ECall::Done: return EResult::Done;
    case SInterpreter::ECall::Interrupted: return EResult::Interrupted;
    default: return EResult::ErrorReported;
  }
}

SEngine::EResult SEngine::InvokeProcedure(std::wstring_view name, std::vector<SVariant> args, SVariant* result) {
  if (m_closed) return EResult::NotFound;
  switch (m_interpreter->CallGlobalProcedure(std::wstring(name), args, result)) {
    case SInterpreter::ECall::Done: return EResult::Done;
    case SInterpreter::ECall::NotFound: return EResult::NotFound;
    case SInterpreter::ECall::Interrupted: return EResult::Interrupted;
    case SInterpreter::ECall::Error: return EResult::ErrorReported;
  }
  return EResult::ErrorReported;
}

void SEngine::Interrupt(int32_t scode) { m_interpreter->Interrupt(scode); }

bool SEngine::SetLocale(uint32_t lcid) {
  if (!FindLocale(lcid)) return false;
  m_interpreter->SRuntimeContext::SetLocale(lcid);
  return true;
}

SRuntimeContext& SEngine::Context() { return *m_interpreter; }

uint32_t SEngine::Locale() const { return m_interpreter->LocaleId(); }

void SEngine::SetCreateObjectGate(std::function<bool(const std::wstring& progId)> gate) {
  m_interpreter->SetCreateObjectGate(std::move(gate));
}

void SEngine::AddObjectFactory(std::function<SObjectRef(const std::wstring& progId)> factory) {
  m_interpreter->AddObjectFactory(std::move(factory));
}

void SEngine::Close(std::chrono::milliseconds terminateLimit) {
  if (m_closed) return;
  m_closed = true;
  if (terminateLimit <= std::chrono::milliseconds::zero() || !m_interpreter->HasTerminators()) {
    m_interpreter->Close();
    return;
  }
  // A guard interrupts the terminators once the limit has passed; the interruption is not reset, so
  // every terminator after it stops at once and the variables are still freed.
  std::mutex lock;
  std::condition_variable wake;
  bool closed = false;
  std::thread guard;
  try {
    guard = std::thread([&] {
      std::unique_lock<std::mutex> hold(lock);
      if (!wake.wait_for(hold, terminateLimit, [&] { return closed; })) m_interpreter->Interrupt(0);
    });
  } catch (const std::system_error&) {
    // No thread to spare: close without the limit.
  }
  m_interpreter->Close();
  {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
  }
  wake.notify_all();
  if (guard.joinable()) guard.join();
}

}  // namespace Vbs
