// The server object's enumerators: users, the server's phone books, the least-cost-routing rates,
// the recording codecs and the installed files' versions.
#include "COM/PBXEnumerations.h"

#include "COM/ClPBX.h"
#include "COM/LcrRates.h"
#include "COM/ServerPhoneBook.h"
#include "com/ClassTable.h"
#include "lcr/LcrConfig.h"
#include "media/files/ProcessCompressor.h"
#include "velklib/Config.h"
#include "velklib/Ref.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace CUE {

HRESULT GenericCopy<SCl9UserEntry, SUserInfo>::Copy(SCl9UserEntry& record, const SUserInfo& user, int32_t) {
  record.m_UserID = static_cast<uint32_t>(user.m_UserID);
  record.m_Name = SysAllocString(user.m_Name.c_str());
  record.m_Reserved = SysAllocString(user.m_Reserved.c_str());
  if (!record.m_Name || !record.m_Reserved) {
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SCl9UserEntry, SUserInfo>::Clear(SCl9UserEntry& record) {
  SysFreeString(record.m_Name);
  SysFreeString(record.m_Reserved);
  record.m_Name = record.m_Reserved = nullptr;
}

HRESULT GenericCopy<SCl7RecordingCodecEntry, std::pair<const unsigned long, Media::SRecordingCodecListItem>>::Copy(
    SCl7RecordingCodecEntry& record, const std::pair<const unsigned long, Media::SRecordingCodecListItem>& codec,
    int32_t) {
  const Media::SRecordingCodecListItem& c = codec.second;
  record.m_CodecID = static_cast<uint32_t>(c.id);
  record.m_CodecName = SysAllocString(c.name.c_str());
  record.m_Extension = SysAllocString(c.extension.c_str());
  record.m_EncoderCommandLine = SysAllocString(c.encoderCommandLine.c_str());
  record.m_DecoderCommandLine = SysAllocString(c.decoderCommandLine.c_str());
  record.m_MimeType = SysAllocString(c.mimeType.c_str());
  if (!record.m_CodecName || !record.m_Extension || !record.m_EncoderCommandLine || !record.m_DecoderCommandLine ||
      !record.m_MimeType) {
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SCl7RecordingCodecEntry, std::pair<const unsigned long, Media::SRecordingCodecListItem>>::Clear(
    SCl7RecordingCodecEntry& record) {
  for (BSTR* text : {&record.m_CodecName, &record.m_Extension, &record.m_EncoderCommandLine,
                     &record.m_DecoderCommandLine, &record.m_MimeType}) {
    SysFreeString(*text);
    *text = nullptr;
  }
}

}  // namespace CUE

namespace {

CDS::SCDSManager& Cache() {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  return *cache;
}

}  // namespace

HRESULT SClPBX::GetUserEnumerator(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetUserEnumerator";
  using Holder = CUE::CGenericDataHolder<AdminCom::SUserInfoList>;
  const HRESULT hr = RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (riid != ICl9EnumUser::Iid) throw _com_error(E_INVALIDARG);
    if (!out) throw _com_error(E_POINTER);
    *out = nullptr;
    Com::SComPtr<Holder> holder = Com::MakeObject<Holder>();
    if (!holder) throw _com_error(E_OUTOFMEMORY);
    AdminCom::SUserInfoList users;
    try {
      SConfigStore::SUsers::CMUserEnum userEnum = Cache().GetLibManager().GetUserEnum();
      const SConfigStore::CMValueLists lists = userEnum.getValueLists(1);
      userEnum.FreeForReuse();
      if (lists.Contains(L"UserID")) {
        const SConfigStore::STarvoServer::CMValueList list = lists.get_Item(L"UserID");
        for (int i = 0; i < list.get_Count(); ++i) {
          const auto item = list.get_Item(i);
          users.push_back(SUserInfo{item.get_KeyInt(), item.get_Text(), std::wstring()});
        }
      }
    } catch (const SConfigStore::CMException& e) {
      COMAPI_TRACE(Tools::TraceError, this, kName, "() Exception: " << Tools::WideToUtf8(e.get_Message()));
      throw _com_error(E_FAIL);
    }
    holder->SetData(users);
    ICl9EnumUser* enumerator = nullptr;
    Com::CheckHr(AdminCom::SUserEnum::Create(&enumerator, holder.Get()));
    *out = enumerator;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
  return hr;
}

HRESULT SClPBX::GetPhoneBookEnumerator(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetPhoneBookEnumerator";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    const bool pbxBook = riid == IClEnumPBXPhoneBook::Iid || riid == ICl12EnumPBXPhoneBook::Iid;
    const bool editable = riid == ICl5EditablePhoneBookEnum::Iid || riid == ICl5EditablePhoneBook::Iid;
    if (!pbxBook && !editable) throw _com_error(E_INVALIDARG);
    if (!out) throw _com_error(E_POINTER);
    *out = nullptr;
    try {
      if (pbxBook)
        Com::CheckHr(SClPBXPhoneBookEnum::CreateEnumerator(riid, SClPBXPhoneBookEnum::ReadPBXPhoneBook(), out));
      else
        Com::CheckHr(SClEditablePhoneBookEnum::SClEditablePhoneBook::Create(riid, out));
    } catch (const SConfigStore::CMException& e) {
      COMAPI_TRACE(Tools::TraceError, this, kName, "()" << Tools::WideToUtf8(e.get_Message()));
      throw _com_error(E_FAIL);
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPBX::GetFileVersionEnumerator(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetFileVersionEnumerator";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    AdminCom::RequireAdmin();
    if (!out) throw _com_error(E_POINTER);
    *out = nullptr;
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    const std::string productCode = options.GetStringWithDefault("ProductCode", "");
    // The installation-information component belongs to the installation, not to the server: where
    // it is not registered, its creation's failure is the answer.
    Com::SComPtr<AdminCom::IInstallInfoFileVersions> info;
    Com::CheckHr(::CoCreateInstance(AdminCom::ClsidInstallInfo, nullptr, CLSCTX_ALL,
                                       AdminCom::IInstallInfoFileVersions::Iid, info.PutVoid()));
    Com::CheckHr(info->GetFileVersionEnumerator(Tools::Utf8ToWide(productCode), std::wstring(), riid, out));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPBX::GetLCREnumerator(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetLCREnumerator";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (riid != IClEnumLCR::Iid && riid != IClLCRConfig::Iid && riid != ICl4LCRConfig::Iid)
      throw _com_error(E_INVALIDARG);
    AdminCom::RequireAdmin();
    if (!out) throw _com_error(E_POINTER);
    *out = nullptr;
    std::shared_ptr<LCR::SLcrConfig> config = LCR::GetLcrConfig();
    if (!config || !config->GetLcr()) throw _com_error(E_FAIL);
    Com::CheckHr(SClLCREnum::SClLCR::Create(std::move(config), riid, out));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() 0 " << STraceCOMError::ErrorText(S_OK));
    return S_OK;
  });
}

HRESULT SClPBX::GetRecordingCodecs(REFIID riid, void** out) {
  static const char* const kName = "SClPBX::GetRecordingCodecs";
  using Holder = CUE::CGenericDataHolder<AdminCom::SRecordingCodecTable>;
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (riid != ICl7EnumRecordingCodec::Iid) throw _com_error(E_INVALIDARG);
    if (!out) throw _com_error(E_POINTER);
    *out = nullptr;
    Com::SComPtr<Holder> holder = Com::MakeObject<Holder>();
    if (!holder) throw _com_error(E_OUTOFMEMORY);
    AdminCom::SRecordingCodecTable codecs;
    if (auto compressor = Tools::SRef<Media::SAudiofileCompressor>::Adopt(Media::AcquireProcessCompressor(), VK_HERE)) {
      compressor->GetCodecList(codecs);
      compressor.Reset(VK_HERE);
    }
    holder->SetData(codecs);
    ICl7EnumRecordingCodec* enumerator = nullptr;
    Com::CheckHr(AdminCom::SRecordingCodecEnum::Create(&enumerator, holder.Get()));
    *out = enumerator;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}
