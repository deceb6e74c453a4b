// VBScript.RegExp and the Matches / Match / SubMatches objects its Execute returns.
#pragma once

#include <memory>
#include <vector>

#include "LibraryObject.h"

namespace Vbs {

class SRegExp : public SLibraryObject {
public:
  explicit SRegExp(const SRuntimeContext& ctx);
  ~SRegExp() override;

  std::wstring TypeName() const override { return L"IRegExp2"; }

protected:
  SVariant Call(DispId id, unsigned kind, std::span<SVariant* const> args) override;

private:
  struct SCompiled;
  const SCompiled& Compiled();
  SVariant Execute(const std::wstring& text);
  SVariant Replace(const std::wstring& text, const std::wstring& with);

  std::wstring pattern;
  bool ignoreCase = false;
  bool global = false;
  bool multiline = false;
  std::unique_ptr<SCompiled> compiled;  // rebuilt when the pattern or a flag changed
};

// One match: FirstIndex (0-based), Length, Value (the default member), SubMatches.
struct SMatchData {
  int32_t firstIndex = 0;
  std::wstring value;
  std::vector<SVariant> subMatches;  // a group that took no part is Empty
};

class SMatch : public SLibraryObject {
public:
  SMatch(const SRuntimeContext& ctx, SMatchData data);
  std::wstring TypeName() const override { return L"IMatch2"; }
  bool GetDefaultValue(SVariant& out, SRuntimeContext& ctx) override;

protected:
  SVariant Call(DispId id, unsigned kind, std::span<SVariant* const> args) override;

private:
  SMatchData data;
};

// Matches and SubMatches: a read-only list with Count, Item (the default member) and For Each.
class SMatchList : public SLibraryObject {
public:
  SMatchList(const SRuntimeContext& ctx, std::vector<SVariant> items, const wchar_t* typeName);
  std::wstring TypeName() const override { return typeName; }
  std::unique_ptr<SHostEnumerator> Enumerate(SHostError& error) override;

protected:
  SVariant Call(DispId id, unsigned kind, std::span<SVariant* const> args) override;

private:
  std::vector<SVariant> items;
  const wchar_t* typeName;
};

}  // namespace Vbs
