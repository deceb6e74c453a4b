// Names of the server's local settings (values of the "Options" section) and the defaults their
// readers pass, grouped by the subsystem that reads them. A name is spelled here and nowhere else.
// The constants are character arrays: they are ready before any other static object is built and
// convert to std::string wherever a settings call takes one.
#pragma once

namespace Srv::Setting {

// A number read with this default counts as not set; the reader then applies its own value.
inline constexpr int NotSet = -1;

namespace Service {
inline constexpr char BreakOnStartup[] = "BreakOnStartup";
inline constexpr char NoH323[] = "noh323";
inline constexpr char NoLCR[] = "noLCR";
inline constexpr char RTPFirstPort[] = "RTPFirstPort";
inline constexpr char RTPLastPort[] = "RTPLastPort";
inline constexpr char UseQos[] = "UseQos";
inline constexpr char UseQosForSIP[] = "UseQosForSIP";
inline constexpr char GkMutexTimeout[] = "GkMutexTimeout";
inline constexpr char MediastreamingMutexTimeout[] = "MediastreamingMutexTimeout";
inline constexpr char ScriptCacheMutexTimeout[] = "ScriptCacheMutexTimeout";
inline constexpr char PBXEPMutexTimeout[] = "PBXEPMutexTimeout";
inline constexpr char DefaultProcessPriorityClass[] = "DefaultProcessPriorityClass";
inline constexpr char InstallationInProgress[] = "InstallationInProgress";
inline constexpr char SIPListenerPort[] = "SIPListenerPort";
inline constexpr char SIPRegisterExpires[] = "SIPRegisterExpires";
inline constexpr char NoSIP[] = "NoSIP";
inline constexpr char StandbyType[] = "StandbyType";
inline constexpr char StandbyServer[] = "StandbyServer";
inline constexpr char ProductCode[] = "ProductCode";
// Byte block: the self-relative security descriptor of the process-wide COM security.
inline constexpr char SecurityDescriptor[] = "sd";
}  // namespace Service

namespace Standby {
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

namespace PbxCallControl {
inline constexpr char TwoStageDialingPauseLength[] = "TwoStageDialingPauseLength";
inline constexpr char TwoStageDialingGapLength[] = "TwoStageDialingGapLength";
inline constexpr char DialTimeout[] = "DialTimeout";
inline constexpr char AmbiguousNumberTimeout[] = "AmbiguousNumberTimeout";
inline constexpr char OutgoingCallTimeout[] = "OutgoingCallTimeout";
inline constexpr char DisableAddressToNameMapping[] = "DisableAddressToNameMapping";
}  // namespace PbxCallControl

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

namespace Media {
inline constexpr char AudioFileComprMaxCacheItems[] = "AudioFileComprMaxCacheItems";
inline constexpr char AudioFileComprCleanupInterval[] = "AudioFileComprCleanupInterval";
inline constexpr char AudioFileComprMaxAge[] = "AudioFileComprMaxAge";
}  // namespace Media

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
inline constexpr char StandbyType[] = "StandbyType";
}  // namespace AdminCom

// The defaults that readers pass where they are not NotSet. String settings read empty when absent;
// "LCRPrefix" then means Srv::Const::DefaultLcrPrefix, "PhoneControllerProgID" means
// Srv::Const::DefaultPhoneControllerProgId, the two file-name formats mean the templates of
// service/Constants.h.
namespace Default {
inline constexpr int StandbyPort = 65010;
inline constexpr int StandbyTimeoutFactor = 0;
inline constexpr int StandbyRemotePort = 0;
inline constexpr int GkMutexTimeout = 90000;
inline constexpr int MediastreamingMutexTimeout = 30000;
inline constexpr int ScriptCacheMutexTimeout = 30000;
inline constexpr int PBXEPMutexTimeout = 30000;
inline constexpr int BreakOnStartup = 0;
inline constexpr int DebugScript = 0;
inline constexpr int ScriptBreakOnStartup = 0;
inline constexpr int EnableCreateObject = 1;
inline constexpr int MaxScriptFailedPinCheckAttempts = 5;
inline constexpr bool InstallationInProgress = false;
}  // namespace Default

}  // namespace Srv::Setting

// Trace module tags: exactly ten characters, padded with blanks; registered with level 2.
namespace Srv::TraceTag {
inline constexpr int DefaultLevel = 2;
inline constexpr char Service[] = "SrvService";
inline constexpr char ComApi[] = "SrvCOMApi ";
inline constexpr char PathHelper[] = "SrvPathHlp";
inline constexpr char Gatekeeper[] = "SrvGk     ";
inline constexpr char StatusIndication[] = "SrvStatInd";
inline constexpr char GatekeeperAddress[] = "SrvGKAdr  ";
inline constexpr char Cdr[] = "SrvCDR    ";
inline constexpr char CdrWriter[] = "SrvCDRWrtr";
inline constexpr char PbxControl[] = "SrvPBXCtl ";
inline constexpr char Lcr[] = "SrvLCR    ";
inline constexpr char Script[] = "SrvScript ";
inline constexpr char ScriptApi[] = "SrvScrAPI ";
inline constexpr char ScriptCache[] = "SrvScCache";
inline constexpr char HoldMusic[] = "SrvHldMs  ";
inline constexpr char VoiceMail[] = "SrvVMail  ";
inline constexpr char WavCompressor[] = "SrvWavCmpr";
}  // namespace Srv::TraceTag
