// The objects the evaluator itself makes: instances of script classes, procedure references
// (GetRef) and the Err object. Each holds a link to its engine that Close cuts, so an object that
// outlives its engine stays safe (it then answers 424 and skips Class_Terminate).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Ast.h"
#include "vbscript/HostObject.h"

namespace Vbs {

class SInterpreter;

struct SEngineLink {
  SInterpreter* interpreter = nullptr;
};

class SClassInstance : public SHostObject {
public:
  SClassInstance(const Ast::SClass& cls, std::shared_ptr<SEngineLink> link);
  ~SClassInstance() override;

  const Ast::SClass& Class() const { return m_class; }
  std::vector<SVariant>& Fields() { return m_fields; }
  bool Terminated() const { return m_terminated; }
  void MarkTerminated() { m_terminated = true; }

  bool GetMemberId(std::wstring_view name, DispId& id) override;
  bool Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result, SHostError& error) override;
  // The class belongs to the engine: once the engine is gone its name is not read again.
  std::wstring TypeName() const override { return m_link->interpreter ? m_class.name : L"Object"; }
  bool GetDefaultValue(SVariant& out, SRuntimeContext& ctx) override;

  // Member `index` of the class used as `kind` from inside or outside (`inside`: Private allowed).
  SVariant CallMember(int index, unsigned kind, std::vector<SVariant*>& cells, bool inside, bool wantResult);

protected:
  void OnFinalRelease() noexcept override;

private:
  const Ast::SClass& m_class;
  std::shared_ptr<SEngineLink> m_link;
  std::vector<SVariant> m_fields;
  bool m_terminated = false;
};

// What GetRef returns: calling its default member calls the procedure.
class SProcRef : public SHostObject {
public:
  SProcRef(const Ast::SProc& proc, std::shared_ptr<SEngineLink> link) : m_proc(proc), m_link(std::move(link)) {}
  bool GetMemberId(std::wstring_view name, DispId& id) override;
  bool Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result, SHostError& error) override;
  std::wstring TypeName() const override { return L"Object"; }

private:
  const Ast::SProc& m_proc;
  std::shared_ptr<SEngineLink> m_link;
};

class SErrObject : public SHostObject {
public:
  explicit SErrObject(std::shared_ptr<SEngineLink> link) : m_link(std::move(link)) {}
  bool GetMemberId(std::wstring_view name, DispId& id) override;
  bool Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result, SHostError& error) override;
  std::wstring TypeName() const override { return L"ErrObject"; }
  bool GetDefaultValue(SVariant& out, SRuntimeContext& ctx) override;

private:
  std::shared_ptr<SEngineLink> m_link;
};

}  // namespace Vbs
