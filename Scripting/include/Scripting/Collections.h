// The read-only collections scripts are handed (objects: the previous scripts; texts or integers:
// user ids of a vanity number) and the previous-script object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Scripting/TypeLib.h"
#include "com/DispatchTable.h"
#include "com/Unknown.h"
#include "com/Variant.h"
#include "velklib/Object.h"
#include "velklib/Time.h"

namespace Scripting {

// The index of Item: a 32- or 16-bit integer (also through a reference) or a decimal text (a null
// or non-numeric text is 0). False for any other type.
bool CollectionIndex(const VARIANT& index, int64_t& out);

class SIPBXDispatchCollection : public Com::SDispatchObject<SIPBXDispatchCollection, IPBXDispatchCollection, false>,
                                public Tools::SConnectionObject {
public:
  explicit SIPBXDispatchCollection(unsigned traceModule, unsigned long traceId = 0);
  ~SIPBXDispatchCollection() override;

  static const Com::SInterfaceInfo& DispatchInfo();

  HRESULT get__NewEnum(IUnknown** out);
  HRESULT Item(const VARIANT& index, IDispatch** out);
  HRESULT get_Count(int32_t* out);

  // Appends an element and keeps a reference; E_POINTER for null.
  HRESULT Add(IDispatch* element);
  void Clear() { elements.clear(); }

private:
  std::vector<Com::SComPtr<IDispatch>> elements;
  unsigned traceModule;
  unsigned long traceId;
};

class SVarCollection : public Com::SDispatchObject<SVarCollection, IPBXVarCollection, false>,
                       public Tools::SConnectionObject {
public:
  explicit SVarCollection(unsigned long traceId = 0);
  ~SVarCollection() override;

  static const Com::SInterfaceInfo& DispatchInfo();

  HRESULT get__NewEnum(IUnknown** out);
  HRESULT Item(const VARIANT& index, VARIANT* out);
  HRESULT get_Count(int32_t* out);

  // Filled before the collection is handed out. The texts are shown when there are any, else the
  // integers.
  std::vector<std::wstring> texts;
  std::vector<int32_t> integers;

private:
  unsigned long traceId;
};

class SPBXPreviousScript : public Com::SDispatchObject<SPBXPreviousScript, IPBXPreviousScript, false> {
public:
  explicit SPBXPreviousScript(unsigned long traceId = 0);
  ~SPBXPreviousScript() override;

  static const Com::SInterfaceInfo& DispatchInfo();

  HRESULT get_UserName(BSTR* out);
  HRESULT get_UserId(int32_t* out);
  HRESULT get_StartTime(VARIANT* out);
  HRESULT get_EndTime(VARIANT* out);

  std::wstring userName;
  int32_t userId = 0;
  Tools::STime startTime;
  Tools::STime endTime;

private:
  unsigned long traceId;
};

}  // namespace Scripting
