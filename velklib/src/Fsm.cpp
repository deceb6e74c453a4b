#include "velklib/Fsm.h"

#include <atomic>

namespace Tools::FsmDetail {

namespace {
std::atomic<unsigned> g_fsmModule{0};
}

unsigned DefaultTraceModule() {
  unsigned module = g_fsmModule.load(std::memory_order_relaxed);
  if (module == 0) {
    module = TraceRegisterModule("FSM", TraceWarning);
    if (module != 0) g_fsmModule.store(module, std::memory_order_relaxed);
  }
  return module;
}

void TraceException(unsigned module, const void* object, unsigned long id,
                    void (*writePrefix)(std::ostream&, const void*), const void* context,
                    const std::exception_ptr& error, bool withResult, unsigned result) {
  if (!TraceTest(TraceFatal, module)) return;
  std::ostream* s = TraceBeginLine(TraceFatal, module, nullptr, 0);
  if (!s) return;
  TraceFuncHeader(*s, object, id, "SFsm::OnProcessEvent");
  writePrefix(*s, context);
  try {
    std::rethrow_exception(error);
  } catch (const SAccessViolation& e) {
    TraceContinueLine(*s, object) << "### " << e.GetDescription() << " ("
                                  << (e.GetAccessKind() == SAccessViolation::Write ? "R/W" : "R") << ") access to 0x"
                                  << PointerText(e.GetAccessAddress()) << " thrown from " << PointerText(e.GetAddress())
                                  << " ###";
  } catch (const SStackOverflow& e) {
    TraceContinueLine(*s, object) << "### " << e.GetDescription() << " ###";
  } catch (const SStructuredException& e) {
    TraceContinueLine(*s, object) << "### " << e.GetDescription() << " at 0x" << PointerText(e.GetAddress())
                                  << " ###";
  } catch (...) {
    if (withResult) *s << "\t" << "Result: " << result;
    *s << " ### exception thrown, ###";
  }
  *s << '\n';
  s->flush();
  TraceEndLine();
}

}  // namespace Tools::FsmDetail
