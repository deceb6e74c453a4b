// The server's two phone books as clients see them: the editable book that administrators keep
// (name, number, description; read, added to, changed and deleted entry by entry, straight in the
// store) and the server's read-only phone book of users and editable entries together.
#pragma once

#include <cstdint>

#include "COM/ClPhoneBook.h"
#include "COM/ComMethod.h"
#include "COM/EnumOnWs.h"
#include "cds/ConfigStore.h"

// An entry of the editable book; the strings are BSTRs the receiver frees.
struct SClEditablePhoneBookEntry {
  uint32_t m_Idx = 0;  // the entry's store id
  BSTR m_Name = nullptr;
  BSTR m_Number = nullptr;
  BSTR m_Description = nullptr;
};

// A line of the server's phone book.
struct SCl12PBXPhoneBookEntry {
  uint32_t m_Idx = 0;  // the editable entry's id; 0 for a user's line
  BSTR m_Name = nullptr;
  BSTR m_Number = nullptr;
  BSTR m_Description = nullptr;
  uint8_t m_bEditable = 0;
  uint8_t m_bHide = 0;
  SClPhoneBookEntryStatus m_Status = SClPBEStatusUnknown;
};

struct ICl5EditablePhoneBookEnum : IEnumRecords<SClEditablePhoneBookEntry> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5538C-4C00-11D3-80BC-00105A653379}");
};

struct ICl5EditablePhoneBook : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5538B-4C00-11D3-80BC-00105A653379}");
  // Administrators only.
  virtual HRESULT Delete(uint32_t idx) = 0;
  // Stores a new entry; its id comes back in m_Idx.
  virtual HRESULT Add(SClEditablePhoneBookEntry* entry) = 0;
  // Changes the stored entry m_Idx.
  virtual HRESULT Modify(SClEditablePhoneBookEntry* entry) = 0;
  virtual HRESULT Count(uint32_t* count) = 0;
};

// The server's phone book, read through the store-collection enumerator (Clone is not offered).
struct IClEnumPBXPhoneBook : IEnumRecords<SCl12PBXPhoneBookEntry> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552A8-4C00-11D3-80BC-00105A653379}");
};
struct ICl12EnumPBXPhoneBook : IEnumRecords<SCl12PBXPhoneBookEntry> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55507-4C00-11D3-80BC-00105A653379}");
};

namespace CUE {
template <>
struct GenericCopy<SClEditablePhoneBookEntry, SConfigStore::STarvoServer::CMEditablePhonebookEntry> {
  static HRESULT Copy(SClEditablePhoneBookEntry& record,
                      const SConfigStore::STarvoServer::CMEditablePhonebookEntry& entry, int32_t bias);
  static void Clear(SClEditablePhoneBookEntry& record);
};
template <>
struct GenericCopy<SCl12PBXPhoneBookEntry, SConfigStore::STarvoServer::CMPBXPhoneBookListEntry> {
  static HRESULT Copy(SCl12PBXPhoneBookEntry& record, const SConfigStore::STarvoServer::CMPBXPhoneBookListEntry& entry,
                      int32_t bias);
  static void Clear(SCl12PBXPhoneBookEntry& record);
};
}  // namespace CUE

namespace SClEditablePhoneBookEnum {

using SEditableCopy =
    CUE::GenericCopy<SClEditablePhoneBookEntry, SConfigStore::STarvoServer::CMEditablePhonebookEntry>;
using SEditableEnumBase = IEnumOnWsEnumImpl<ICl5EditablePhoneBookEnum, SEditableCopy,
                                            SConfigStore::SEditablePhoneBook::CMEditablePhonebookEnum>;

class SClEditablePhoneBook : public Com::SComObjectNoLock<SEditableEnumBase, ICl5EditablePhoneBook>,
                             public SAccessCheck,
                             public STraceCOMError,
                             public SClUtils {
public:
  SClEditablePhoneBook();
  ~SClEditablePhoneBook() override;

  HRESULT Delete(uint32_t idx) override;
  HRESULT Add(SClEditablePhoneBookEntry* entry) override;
  HRESULT Modify(SClEditablePhoneBookEntry* entry) override;
  HRESULT Count(uint32_t* count) override;

  // An editable book over the store's whole editable phone book, asked for `iid` (either interface).
  static HRESULT Create(REFIID iid, void** out);
};

}  // namespace SClEditablePhoneBookEnum

namespace SClPBXPhoneBookEnum {

using SPBXBookCopy = CUE::GenericCopy<SCl12PBXPhoneBookEntry, SConfigStore::STarvoServer::CMPBXPhoneBookListEntry>;

class SClEnumPBXPhoneBook
    : public Com::SComObjectNoLock<
          IEnumOnWsColImpl<ICl12EnumPBXPhoneBook, SPBXBookCopy, SConfigStore::STarvoServer::CMPBXPhoneBookListCollection>>,
      public SAccessCheck,
      public STraceCOMError,
      public SClUtils {
public:
  SClEnumPBXPhoneBook();
};

// The server's phone book as the store reads it now: every user and every editable entry, users with
// their logon state.
SConfigStore::STarvoServer::CMPBXPhoneBookListCollection ReadPBXPhoneBook();
// An enumerator over `book`, asked for IClEnumPBXPhoneBook or ICl12EnumPBXPhoneBook.
HRESULT CreateEnumerator(REFIID iid, const SConfigStore::STarvoServer::CMPBXPhoneBookListCollection& book, void** out);

}  // namespace SClPBXPhoneBookEnum
