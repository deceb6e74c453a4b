#include "service_base/ResourceTexts.h"

#include "velklib/Resource.h"
#include "velklib/String.h"

namespace Srv::Res {

std::wstring DefaultAlertToneFile;
std::wstring ProductFileVersionsQuery;
std::string OemFolderName;
std::wstring ScriptMailNoCaller;
std::wstring ScriptMailUnknownCaller;
std::wstring VoicemailMailText;
std::wstring TestMailSubject;
std::wstring TestMailBody;
std::wstring CalendarAccessProgId;
std::wstring CdrScriptDestination;
std::wstring CdrState0;
std::wstring CdrState1;
std::wstring CdrState2;
std::wstring CdrState3;
std::wstring CdrState4;
std::wstring CdrStateUnknown;
std::wstring CdrEmptyColumn1;
std::wstring CdrEmptyColumn2;
std::wstring LastRecordedMessagePrefix;
std::wstring CdrConferenceText;
std::wstring Codec1Name;
std::wstring Codec1Description;
std::wstring Codec2Name;
std::wstring Codec2Description;
std::wstring Codec3Name;
std::wstring Codec3Description;
std::wstring CodecListFile;
std::wstring CodecListText1;
std::wstring CodecListText2;
std::wstring DataShareName;
std::wstring ServerFolderName;
std::wstring UserDataFolderName;
std::wstring WelcomeMessageCategory;

namespace {

struct WideText {
  unsigned id;
  std::wstring* text;
};

const WideText wideTexts[] = {
    {IdDefaultAlertToneFile, &DefaultAlertToneFile},
    {IdProductFileVersionsQuery, &ProductFileVersionsQuery},
    {IdScriptMailNoCaller, &ScriptMailNoCaller},
    {IdScriptMailUnknownCaller, &ScriptMailUnknownCaller},
    {IdVoicemailMailText, &VoicemailMailText},
    {IdTestMailSubject, &TestMailSubject},
    {IdTestMailBody, &TestMailBody},
    {IdCalendarAccessProgId, &CalendarAccessProgId},
    {IdCdrScriptDestination, &CdrScriptDestination},
    {IdCdrState2, &CdrState2},
    {IdCdrState0, &CdrState0},
    {IdCdrState1, &CdrState1},
    {IdCdrState3, &CdrState3},
    {IdCdrState4, &CdrState4},
    {IdCdrStateUnknown, &CdrStateUnknown},
    {IdCdrEmptyColumn1, &CdrEmptyColumn1},
    {IdCdrEmptyColumn2, &CdrEmptyColumn2},
    {IdLastRecordedMessagePrefix, &LastRecordedMessagePrefix},
    {IdCdrConferenceText, &CdrConferenceText},
    {IdCodec1Name, &Codec1Name},
    {IdCodec1Description, &Codec1Description},
    {IdCodec2Name, &Codec2Name},
    {IdCodec2Description, &Codec2Description},
    {IdCodec3Name, &Codec3Name},
    {IdCodec3Description, &Codec3Description},
    {IdCodecListFile, &CodecListFile},
    {IdCodecListText1, &CodecListText1},
    {IdCodecListText2, &CodecListText2},
    {IdDataShareName, &DataShareName},
    {IdServerFolderName, &ServerFolderName},
    {IdUserDataFolderName, &UserDataFolderName},
    {IdWelcomeMessageCategory, &WelcomeMessageCategory},
};

}  // namespace

void FillResourceTexts() {
  for (const WideText& entry : wideTexts) *entry.text = Tools::GetResourceStringW(entry.id);
  OemFolderName = Tools::GetResourceString(IdOemFolderName);
}

const std::wstring& CdrStateText(int state) {
  switch (state) {
    case 0: return CdrState0;
    case 1: return CdrState1;
    case 2: return CdrState2;
    case 3: return CdrState3;
    case 4: return CdrState4;
    default: return CdrStateUnknown;
  }
}

}  // namespace Srv::Res
