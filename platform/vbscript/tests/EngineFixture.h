// An engine with a sink that keeps every error, and a small host object for scripts to call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vbscript/Conversions.h"
#include "vbscript/Engine.h"

namespace VbsTest {

struct SEngineRun {
  Vbs::SEngine engine;
  std::vector<Vbs::SErrorInfo> errors;

  SEngineRun() {
    engine.SetErrorSink([this](const Vbs::SErrorInfo& info) { errors.push_back(info); });
  }

  // Parses and starts `text`; the result of Start (ErrorReported when the parse failed).
  Vbs::SEngine::EResult Run(const std::wstring& text) {
    if (!engine.ParseScriptText(text, L"test.vbs")) return Vbs::SEngine::EResult::ErrorReported;
    return engine.Start();
  }

  // CStr of a Function's result; "error N" when it failed.
  std::wstring Call(const std::wstring& name, std::vector<Vbs::SVariant> args = {}) {
    Vbs::SVariant result;
    auto r = engine.InvokeProcedure(name, std::move(args), &result);
    if (r != Vbs::SEngine::EResult::Done) return errors.empty() ? L"failed" : L"error " + std::to_wstring(errors.back().number);
    return Vbs::ToString(result, engine.Context());
  }
};

}  // namespace VbsTest
