// The user object's lists as clients read them: the elements of the phone-call, callback and redial
// lists (times in the user's local time), of the user's extensions and MSNs and of the user's number
// mappings, their enumerators, and the collection objects of extensions and MSNs. The strings of an
// element belong to the caller (FreeListEntry).
#pragma once

#include <cstdint>

#include "COM/EnumOnWs.h"
#include "COM/UserInterfaces.h"

struct SClPhoneCBEntry {
  uint32_t m_PhoneCallId = 0;
  BSTR m_Number = nullptr;
  SClTime m_Time;
  int32_t m_State = 0;  // PhoneCallbackState
  BSTR m_Name = nullptr;
};
struct SClPhoneCallEntry {
  BSTR m_Number = nullptr;
  SClTime m_Time;
  int32_t m_State = 0;  // PhoneCallState
  BSTR m_Name = nullptr;
};
struct SCl7PhoneCallEntry {
  uint32_t m_PhoneCallId = 0;
  BSTR m_CallingNumber = nullptr;
  SClTime m_Time;
  int32_t m_State = 0;
  int32_t m_CallbackState = 0;
  BSTR m_CallingName = nullptr;
  BSTR m_CalledNumber = nullptr;
  BSTR m_CalledName = nullptr;
};
struct SClRedialEntry {
  BSTR m_Number = nullptr;
  SClTime m_Time;
  BSTR m_Name = nullptr;
};
struct SCl7RedialEntry {
  uint32_t m_Id = 0;
  BSTR m_Number = nullptr;
  SClTime m_Time;
  BSTR m_Name = nullptr;
};
struct SClExtEntry {
  BSTR m_Number = nullptr;
};
struct SCl2ExtEntry {
  BSTR m_Number = nullptr;
  int32_t m_bHide = 0;
};
using SClMSNEntry = SClExtEntry;
using SCl2MSNEntry = SCl2ExtEntry;
struct SCl12NumberMappingEntry {
  BSTR m_InternalNumber = nullptr;
  BSTR m_PublicNumber = nullptr;
};

// The type library's states of a phone-call entry and of a callback request.
enum PhoneCallState : int32_t {
  PhoneCallStateCallAccepted = 0,
  PhoneCallStateCallNotAccepted = 1,
  PhoneCallStateCallDiverted = 2,
  PhoneCallStateCallDivertedToVoicemail = 3,
  PhoneCallStateAcceptedByTransfer = 4,
  PhoneCallStateUnknown = -1
};
enum PhoneCallbackState : int32_t {
  PhoneCallbackStateNoCallback = 0,
  PhoneCallbackStateCallbackRequested = 1,
  PhoneCallbackStateCallbackCompleted = 2,
  PhoneCallbackStateUnknown = -1
};

#define CL_ENUM_INTERFACE(Name, Record, IidText)             \
  struct Name : IEnumRecords<Record> {                       \
    static constexpr IID Iid = Com::GuidLiteral(IidText);    \
  };
CL_ENUM_INTERFACE(IClEnumPhoneCB, SClPhoneCBEntry, "{F8E55290-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(IClEnumPhoneCall, SClPhoneCallEntry, "{F8E5528F-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(ICl7EnumPhoneCall, SCl7PhoneCallEntry, "{F8E55402-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(IClEnumRedial, SClRedialEntry, "{F8E55291-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(ICl7EnumRedial, SCl7RedialEntry, "{F8E55403-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(IClEnumExt, SClExtEntry, "{F8E5529C-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(ICl2EnumExt, SCl2ExtEntry, "{F8E552E9-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(IClEnumMSN, SClMSNEntry, "{F8E5528D-4C00-11D3-80BC-00105A653379}")
CL_ENUM_INTERFACE(ICl2EnumMSN, SCl2MSNEntry, "{F8E552EB-4C00-11D3-80BC-00105A653379}")
// Its interface ends with Reset: the wire offers no Clone.
CL_ENUM_INTERFACE(ICl12NumberMappingEnumerator, SCl12NumberMappingEntry, "{F8E5550C-4C00-11D3-80BC-00105A653379}")
#undef CL_ENUM_INTERFACE

// The collection objects: their first, second and fourth methods are not implemented.
#define CL_COLLECTION_INTERFACE(Name, IidText)            \
  struct Name : IUnknown {                                \
    static constexpr IID Iid = Com::GuidLiteral(IidText); \
    virtual HRESULT NotImplemented1() = 0;                \
    virtual HRESULT NotImplemented2() = 0;                \
    virtual HRESULT Count(int32_t* count) = 0;            \
    virtual HRESULT NotImplemented4() = 0;                \
  };
CL_COLLECTION_INTERFACE(IClExtensions, "{F8E552AC-4C00-11D3-80BC-00105A653379}")
CL_COLLECTION_INTERFACE(ICl2Extensions, "{F8E552EA-4C00-11D3-80BC-00105A653379}")
CL_COLLECTION_INTERFACE(IClMSNs, "{F8E552AD-4C00-11D3-80BC-00105A653379}")
CL_COLLECTION_INTERFACE(ICl2MSNs, "{F8E552EC-4C00-11D3-80BC-00105A653379}")
#undef CL_COLLECTION_INTERFACE

namespace AdminCom {
// Frees the strings of an element and sets them to null.
void FreeListEntry(SClPhoneCBEntry& e);
void FreeListEntry(SClPhoneCallEntry& e);
void FreeListEntry(SCl7PhoneCallEntry& e);
void FreeListEntry(SClRedialEntry& e);
void FreeListEntry(SCl7RedialEntry& e);
void FreeListEntry(SClExtEntry& e);
void FreeListEntry(SCl2ExtEntry& e);
void FreeListEntry(SCl12NumberMappingEntry& e);
}  // namespace AdminCom
