// Names of the local settings (values of the "Options" section) read by the subsystems built on the
// telephony control layer, grouped by the subsystem that reads them, and the defaults their readers
// pass. They live at the lowest layer those readers share; a name is spelled here and nowhere else.
// The constants are character arrays: they are ready before any other static object is built and
// convert to std::string wherever a settings call takes one.
#pragma once

namespace VkTCL::Setting {

namespace Standby {
// The role ("MASTER", "STANDBY" or empty) and the partner; the service host reads both at start-up.
inline constexpr char StandbyType[] = "StandbyType";
inline constexpr char StandbyPort[] = "StandbyPort";
inline constexpr char StandbyTimeoutFactor[] = "StandbyTimeoutFactor";
inline constexpr char StandbyCheckTimeSecs[] = "StandbyCheckTimeSecs";
inline constexpr char StandbyServer[] = "StandbyServer";
inline constexpr char StandbyRemotePort[] = "StandbyRemotePort";
// Labels of the keep-alive socket's connection traces, by its role (not setting names).
inline constexpr char MasterLabel[] = "MSS";
inline constexpr char StandbyLabel[] = "SSS";
}  // namespace Standby

namespace Gatekeeper {
inline constexpr char SIPRealm[] = "SIPRealm";
}

namespace Cdr {
inline constexpr char CDRDBTable[] = "CDRDBTable";
inline constexpr char CDRDateFormat[] = "CDRDateFormat";
inline constexpr char CDRTimeFormat[] = "CDRTimeFormat";
inline constexpr char CostsDecimalDelimiter[] = "CostsDecimalDelimiter";
}  // namespace Cdr

namespace PbxCallHub {
inline constexpr char LCRPrefix[] = "LCRPrefix";
inline constexpr char AllowAnyCallingNumber[] = "AllowAnyCallingNumber";
inline constexpr char SuppressInternalNumbers[] = "SuppressInternalNumbers";
inline constexpr char SuppressNames[] = "SuppressNames";
inline constexpr char WritePhoneCallListEntryOnGroupCall[] = "WritePhoneCallListEntryOnGroupCall";
inline constexpr char VoicemailDateTimeFormat[] = "VoicemailDateTimeFormat";
inline constexpr char VoicemailFilenameFormat[] = "VoicemailFilenameFormat";
inline constexpr char CallRecordingFilenameFormat[] = "CallRecordingFilenameFormat";
}  // namespace PbxCallHub

namespace ScriptServer {
inline constexpr char MaxScriptShutdownTimeout[] = "MaxScriptShutdownTimeout";
inline constexpr char IsUserBusyStateTimeout[] = "IsUserBusyStateTimeout";
inline constexpr char MaxScriptRecursionNumber[] = "MaxScriptRecursionNumber";
inline constexpr char MasterVolumeForHoldOverlay[] = "MasterVolumeForHoldOverlay";
}  // namespace ScriptServer

namespace ScriptHost {
inline constexpr char EnableCreateObject[] = "EnableCreateObject";
inline constexpr char MaxScriptFailedPinCheckAttempts[] = "MaxScriptFailedPinCheckAttempts";
inline constexpr char CalenderAccessComponentProgID[] = "CalenderAccessComponentProgID";
inline constexpr char DebugScript[] = "DebugScript";
inline constexpr char ScriptBreakOnStartup[] = "ScriptBreakOnStartup";
inline constexpr char MaxScriptCacheSize[] = "MaxScriptCacheSize";
inline constexpr char MaxScriptActionsPerTimeFrame[] = "MaxScriptActionsPerTimeFrame";
inline constexpr char MaxScriptOutputTraceActionsPerTimeFrame[] = "MaxScriptOutputTraceActionsPerTimeFrame";
inline constexpr char ScriptActionCheckTimeFrame[] = "ScriptActionCheckTimeFrame";
inline constexpr char MaxCalendarAccessTimeout[] = "MaxCalendarAccessTimeout";
inline constexpr char UseSTAForScripts[] = "UseSTAForScripts";
}  // namespace ScriptHost

namespace ClientCom {
inline constexpr char LowerProxySecurity[] = "LowerProxySecurity";
}

namespace AdminCom {
inline constexpr char AdminGroupSID[] = "AdminGroupSID";
inline constexpr char M688FwUpdDefaultServer[] = "M688FwUpdDefaultServer";
inline constexpr char M688FwUpdDefaultUser[] = "M688FwUpdDefaultUser";
inline constexpr char M688FwUpdDefaultPwd[] = "M688FwUpdDefaultPwd";
inline constexpr char M688FwUpdDefaultPath[] = "M688FwUpdDefaultPath";
inline constexpr char M688FwUpdEnabled[] = "M688FwUpdEnabled";
inline constexpr char PhoneControllerProgID[] = "PhoneControllerProgID";
// Byte block, written: the administrators' security descriptor.
inline constexpr char AdminSecurityDescriptor[] = "asd";
inline constexpr char ProductCode[] = "ProductCode";
}  // namespace AdminCom

namespace H323 {
// Read once by the H.323 endpoint's Initialise; Yes/No values compare in upper case with "YES".
inline constexpr char H323MaxPercentThreadPoolUsageARQ[] = "H323MaxPercentThreadPoolUsageARQ";
inline constexpr char H323CallSignalingPort[] = "H323CallSignalingPort";
// The RAS ports of the server role (1719 and 1718 unless set; tests and parallel servers set others).
inline constexpr char H323RasPort[] = "H323RasPort";
inline constexpr char H323RasMulticastPort[] = "H323RasMulticastPort";
inline constexpr char H323UseEarlyH245[] = "H323UseEarlyH245";
inline constexpr char H323UseOctet3aCallingPartyNo[] = "H323UseOctet3aCallingPartyNo";
inline constexpr char H323UseH225FastStart[] = "H323UseH225FastStart";
inline constexpr char H323UseH245Tunneling[] = "H323UseH245Tunneling";
inline constexpr char H323UseG711uLaw[] = "H323UseG711uLaw";
inline constexpr char H323UseG711ALaw[] = "H323UseG711ALaw";
inline constexpr char H323UseG723[] = "H323UseG723";
inline constexpr char H323UseG729[] = "H323UseG729";
inline constexpr char H323UseG729AnnexA[] = "H323UseG729AnnexA";
inline constexpr char H323UseGsmFullRate[] = "H323UseGsmFullRate";
inline constexpr char H323T38Mode[] = "H323T38Mode";
// Section "General".
inline constexpr char T38Mode[] = "T38Mode";
inline constexpr char UseT38ParameterMapping[] = "UseT38ParameterMapping";
inline constexpr char H323UseCallIdentifier[] = "H323UseCallIdentifier";
inline constexpr char H323TA1100RegisterTTLSeconds[] = "H323TA1100RegisterTTLSeconds";
inline constexpr char H323RasRegistrationTTLSeconds[] = "H323RasRegistrationTTLSeconds";
// Read by the gatekeeper server's device registration.
inline constexpr char H323UseMixedAliases[] = "H323UseMixedAliases";
// Read at each in-band tones signal towards a user's phone (default "No"): whether our H.225.0
// Progress carries the fast-start answer.
inline constexpr char H323SendFastStartInProgress[] = "H323SendFastStartInProgress";
}  // namespace H323

// The defaults that readers pass. String settings read empty when absent; "LCRPrefix" then means
// VkTCL::Const::DefaultLcrPrefix, "PhoneControllerProgID" means
// VkTCL::Const::DefaultPhoneControllerProgId, the two file-name formats mean the templates of
// VkTCL/Constants.h.
namespace Default {
inline constexpr int StandbyPort = 65010;
inline constexpr int StandbyTimeoutFactor = 0;
inline constexpr int StandbyRemotePort = 0;
inline constexpr int DebugScript = 0;
inline constexpr int ScriptBreakOnStartup = 0;
inline constexpr int EnableCreateObject = 1;
inline constexpr int MaxScriptFailedPinCheckAttempts = 5;
}  // namespace Default

}  // namespace VkTCL::Setting

// Trace module tags of those subsystems: exactly ten characters, padded with blanks; registered with
// level 2.
namespace VkTCL::TraceTag {
inline constexpr int DefaultLevel = 2;
inline constexpr char Gatekeeper[] = "SrvGk     ";
inline constexpr char StatusIndication[] = "SrvStatInd";
inline constexpr char GatekeeperAddress[] = "SrvGKAdr  ";
inline constexpr char Cdr[] = "SrvCDR    ";
inline constexpr char CdrWriter[] = "SrvCDRWrtr";
inline constexpr char Lcr[] = "SrvLCR    ";
inline constexpr char Script[] = "SrvScript ";
inline constexpr char ScriptApi[] = "SrvScrAPI ";
inline constexpr char ScriptCache[] = "SrvScCache";
inline constexpr char HoldMusic[] = "SrvHldMs  ";
inline constexpr char VoiceMail[] = "SrvVMail  ";
inline constexpr char WavCompressor[] = "SrvWavCmpr";
}  // namespace VkTCL::TraceTag
