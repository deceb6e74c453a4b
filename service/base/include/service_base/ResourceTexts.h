// Translatable texts of the program's resource catalogue, loaded once by the service module's
// initialisation (FillResourceTexts) and read-only afterwards. Each is empty until then, and stays
// empty when the catalogue has no text of its number.
#pragma once

#include <string>

namespace Srv::Res {

// Numbers of the texts in the catalogue.
enum : unsigned {
  IdCompanyName = 101,          // first name of the process object (the settings' key)
  IdMailQueueFolder = 105,      // folder of the mail queue under the company's folder
  IdDefaultAlertToneFile = 108,
  IdProductFileVersionsQuery = 109,
  IdOemFolderName = 117,
  IdScriptMailNoCaller = 119,
  IdScriptMailUnknownCaller = 120,
  IdVoicemailMailText = 121,
  IdTestMailSubject = 122,
  IdTestMailBody = 123,
  IdCalendarAccessProgId = 135,
  IdCdrScriptDestination = 138,
  IdCdrState2 = 139,
  IdCdrState0 = 140,
  IdCdrState1 = 141,
  IdCdrState3 = 142,
  IdCdrState4 = 143,
  IdCdrStateUnknown = 144,
  IdCdrEmptyColumn1 = 145,
  IdCdrEmptyColumn2 = 146,
  IdLastRecordedMessagePrefix = 147,
  IdCdrConferenceText = 148,
  IdCodec1Name = 149,
  IdCodecListFile = 150,
  IdCodecListText1 = 151,
  IdCodecListText2 = 152,
  IdCodec2Name = 153,
  IdCodec1Description = 154,
  IdCodec2Description = 155,
  IdCodec3Name = 171,
  IdCodec3Description = 172,
  IdDataShareName = 182,
  IdServerFolderName = 183,
  IdUserDataFolderName = 184,
  IdWelcomeMessageCategory = 548
};

// File name of the default alert tone (hold-music set-up, voicemail alerting, script connections to
// voicemail).
extern std::wstring DefaultAlertToneFile;
// Passed with the product code to the product-information component for the installation's file
// versions.
extern std::wstring ProductFileVersionsQuery;
// Narrow: the maker's folder name under which the mail client's TLS support looks for its libraries.
extern std::string OemFolderName;
// Put by a script's e-mail request in place of a caller address; 120 also fills an empty field of
// the voicemail e-mail template.
extern std::wstring ScriptMailNoCaller;
extern std::wstring ScriptMailUnknownCaller;
// Text of the voicemail e-mail.
extern std::wstring VoicemailMailText;
// Subject and body of the administration interface's test mail.
extern std::wstring TestMailSubject;
extern std::wstring TestMailBody;
// Default ProgID of the calendar-access component ("CalenderAccessComponentProgID" empty).
extern std::wstring CalendarAccessProgId;
// CDR destination of legs that end in a script or voicemail.
extern std::wstring CdrScriptDestination;
// Names of the CDR states (CdrStateText gives the one of a state).
extern std::wstring CdrState0;
extern std::wstring CdrState1;
extern std::wstring CdrState2;
extern std::wstring CdrState3;
extern std::wstring CdrState4;
extern std::wstring CdrStateUnknown;
// Written for two CDR columns when their value is empty.
extern std::wstring CdrEmptyColumn1;
extern std::wstring CdrEmptyColumn2;
// First part of the name of the last recorded message; a number and "_yyyyMMddhhmmss" follow.
extern std::wstring LastRecordedMessagePrefix;
// Shown in CDRs in place of the conference address.
extern std::wstring CdrConferenceText;
// Names and descriptions of the recording codecs 1, 2 and 3 of the audio-file compressor.
extern std::wstring Codec1Name;
extern std::wstring Codec1Description;
extern std::wstring Codec2Name;
extern std::wstring Codec2Description;
extern std::wstring Codec3Name;
extern std::wstring Codec3Description;
// File name of the recording codec list and texts of its reader.
extern std::wstring CodecListFile;
extern std::wstring CodecListText1;
extern std::wstring CodecListText2;
// Data share, server folder and user-data folder names.
extern std::wstring DataShareName;
extern std::wstring ServerFolderName;
extern std::wstring UserDataFolderName;
// Category of the voicemail welcome message stored by the script server.
extern std::wstring WelcomeMessageCategory;

// Loads every text above from the default catalogue. Runs once, after the catalogue is loaded and
// before any subsystem that reads the texts is built.
void FillResourceTexts();

// The name of a CDR state: 0 is text 140, 1 is 141, 2 is 139, 3 is 142, 4 is 143, any other 144.
const std::wstring& CdrStateText(int state);

}  // namespace Srv::Res
