// Field lists of the store's records. Each list drives both the accessors of the entry class and the
// column list the store reads and writes, so the two cannot drift apart. The first field of a stored
// record is its key.
//
// Kinds: Int (32-bit), Bool, Text, Real, Byte (unsigned char), Time (CMSDateTime), Guid (CMSGuid),
// Secret (held encrypted in the database; read back with get_<Name>Decrypted), CdrMode (CMSLogCDRMode),
// Connection (a connection text that may carry a password: held encrypted, read back in the clear,
// shown with the password masked).
#pragma once

#define CDS_USER_FIELDS(F)                                                                        \
  F(UserID, Int) F(Name, Text) F(ShortName, Text) F(DisplayName, Text) F(EMail, Text)             \
  F(Locked, Bool) F(ZanduPin, Secret) F(AutoLogin, Bool) F(AutoLoginPhone, Text)                  \
  F(H323LoginAllowed, Bool) F(SIPLoginAllowed, Bool) F(TarvoLoginAllowed, Bool)                   \
  F(SIPAuthMode, Int) F(H323Alias, Text) F(SIPUserID, Text) F(SIPUserName, Text)                  \
  F(SIPPassword, Secret) F(TarvoPassword, Secret) F(LocationID, Int)                              \
  F(MobileExtensionEnabled, Bool) F(LoginID, Guid) F(LoginDeviceType, Int) F(CodecG711, Bool)     \
  F(CodecG729, Bool) F(CodecT38, Bool) F(FaxType, Int) F(ConferenceUser, Bool)                    \
  F(NewVoicemail, Int) F(ScriptPath, Text) F(CallPermission, Int) F(SuppressOwnNumber, Int)         \
  F(SecondCallEnabled, Int) F(DefaultFwd, Int) F(DefaultFwdNum, Text) F(FwdOnBusy, Int)           \
  F(FwdOnBusyNumber, Text) F(FwdOnNoAnswer, Int) F(FwdOnNoAnswerNumber, Text)                     \
  F(FwdOnNoAnswerTimeout, Int) F(VoiceMailFile, Text) F(MaxVoiceMailRecLen, Int) F(RIEnabled, Bool) \
  F(RIServername, Text) F(RIUsername, Text) F(RIPassword, Secret) F(RIFolder, Text)               \
  F(RIUseSSL, Bool) F(RIUsePIN, Bool) F(RIPIN, Secret) F(RIUseFromAddress, Bool)                  \
  F(EnableParallelCalls, Bool) F(NumberMobilePhone, Text) F(RecordingCodec, Int) F(ExchangeMailbox, Text) \
  F(DelRedialListOnExit, Bool) F(DelPhoneCallListOnExit, Bool) F(DelPhoneCBListOnExit, Bool)       \
  F(FwdSecCall, Bool) F(EnablePhoneCallList, Bool) F(RedialImmediately, Bool)                      \
  F(DisableLCRForNextCall, Bool) F(MaxRedialListLen, Int) F(MaxPhoneCallListLen, Int) F(Comment, Text) \
  F(AutoLoginEndpoint, Byte) F(ExchangeMailboxID, Text) F(LastFailedPINAuthLocal, Time) F(NumFailedPINAuth, Int)

// The numbers a user's calls also ring in parallel.
#define CDS_PARALLEL_CALL_NUMBER_FIELDS(F) \
  F(ParallelCallNumberID, Int) F(UserID, Int) F(Number, Text) F(Position, Int)

#define CDS_INTERNAL_NUMBER_FIELDS(F) \
  F(InternalNumberID, Int) F(Number, Text) F(UserID, Int) F(GroupID, Int) F(Position, Int) F(Hide, Bool)

#define CDS_MOBILE_NUMBER_FIELDS(F) F(MobileNumberID, Int) F(UserID, Int) F(MIN, Text) F(Position, Int)

#define CDS_NT_ACCOUNT_FIELDS(F) F(UserNTAccountID, Int) F(Account, Text) F(UserID, Int)

#define CDS_SIGNAL_RELATION_FIELDS(F) \
  F(SignalRelationID, Int) F(SenderUserID, Int) F(ReceiverUserID, Int) F(SignalType, Int)

#define CDS_LOCATION_FIELDS(F)                                                                    \
  F(LocationID, Int) F(Name, Text) F(IsDefault, Bool) F(CountryCode, Text) F(AreaCode, Text)      \
  F(LongDistCallPrefix, Text) F(InternationalCallPrefix, Text) F(DefaultPublicAccessPrefix, Text) \
  F(MaxInterlocationCalls, Int) F(InternalNumberIDForUndeliverableCalls, Int) F(TimeZoneDelta, Int)      \
  F(DayLightSavingTimeDelta, Int) F(BeginDayLightSavingTime, Time) F(EndDayLightSavingTime, Time)

#define CDS_PUBLIC_ACCESS_PREFIX_FIELDS(F) \
  F(PublicAccessPrefixID, Int) F(LocationID, Int) F(Prefix, Text) F(Position, Int)

#define CDS_GROUP_FIELDS(F) \
  F(GroupID, Int) F(Name, Text) F(InternalName, Text) F(CallingType, Int) F(CallingTimeout, Int) \
  F(Comment, Text) F(IsEveryoneGroup, Bool)

// The numbers whose callers may break into a user's calls.
#define CDS_INTRUSION_NUMBER_FIELDS(F) \
  F(UserIntrusionNumberID, Int) F(UserID, Int) F(Number, Text) F(Position, Int)

#define CDS_GROUP_MEMBER_FIELDS(F) F(GroupMemberID, Int) F(GroupID, Int) F(UserID, Int) F(Position, Int)

#define CDS_PORT_FIELDS(F)                                                                       \
  F(PortID, Int) F(Name, Text) F(Enabled, Bool) F(PortBundleType, Int) F(SIPAuthMode, Int)       \
  F(SIPUserID, Text) F(SIPUserName, Text) F(SIPPassword, Secret) F(SIPRealm, Text)               \
  F(LocationID, Int) F(MaxCalls, Int) F(MaxOutgoingCalls, Int) F(CodecG711, Bool)                \
  F(CodecG729, Bool) F(CodecT38, Bool) F(MasterPBXPublicAccessPrefix, Text)                      \
  F(InBoundCalledNumberConversion, Text) F(InBoundCallingNumberConversion, Text)                 \
  F(OutBoundCalledNumberConversion, Text) F(OutBoundCallingNumberConversion, Text)               \
  F(SuppressNumber, Text) F(MaxIncommingCalls, Int) F(LinkType, Int) F(EnableCallRecording, Bool)

#define CDS_PORT_PUBLIC_NUMBER_FIELDS(F)                                                    \
  F(PortPublicNumberID, Int) F(PortID, Int) F(Number, Text) F(InternalNumber, Text) \
  F(UserID, Int) F(Position, Int)

#define CDS_PORT_NUMBER_RANGE_FIELDS(F)                                                       \
  F(PortNumberRangeID, Int) F(PortID, Int) F(NumberType, Int) F(CountryCode, Text)            \
  F(AreaCode, Text) F(HeadNumber, Text) F(TailNumberStart, Text) F(TailNumberEnd, Text)       \
  F(Position, Int)

#define CDS_PORT_LINE_OUT_FIELDS(F)                                                      \
  F(LineOutReplacementID, Int) F(PortID, Int) F(Number, Text) F(Replacement, Text) \
  F(PartyType, Int) F(ReplacementType, Int) F(Position, Int)

#define CDS_TRUNK_GROUP_FIELDS(F) F(TrunkGroupID, Int) F(Name, Text)

#define CDS_TRUNK_GROUP_PORT_FIELDS(F) \
  F(TrunkGroupPortID, Int) F(TrunkGroupID, Int) F(PortID, Int) F(Position, Int)

#define CDS_ROUTING_RECORD_FIELDS(F)                                                           \
  F(RoutingRecordID, Int) F(TrunkGroupID, Int) F(NumberFilter, Text) F(MatchType, Int)         \
  F(Prefix, Text) F(PublicAccessPrefix, Text) F(PortAccessPrefix, Text) F(PermissionLevel, Int) \
  F(Position, Int)

#define CDS_NUMBER_PROFILE_FIELDS(F) F(NumberFormatProfileID, Int) F(ProfileID, Text) F(Name, Text)

#define CDS_NUMBER_REPLACEMENT_FIELDS(F)                                              \
  F(NumberReplacementID, Int) F(NumberFormatProfileID, Int) F(Direction, Int) \
  F(Prefix, Text) F(ReplacementString, Text) F(Position, Int)

#define CDS_GLOBAL_CONFIG_FIELDS(F)                                                               \
  F(GlobalConfigID, Int) F(MailServer, Text) F(SMTPUser, Text) F(SMTPPassword, Secret)            \
  F(VoiceMailSenderAddress, Text) F(SmtpPort, Int) F(SmtpWithTls, Bool)                           \
  F(UseSMTPAuthentication, Bool) F(CDRDBConn, Connection) F(CDRFileFolder, Text) F(MaxCDRFileSize, Int) \
  F(LogCDRMode, CdrMode) F(HiddenCDRNumberDigits, Byte) F(ChargingUnitValue, Real)                \
  F(ChargingUnitCurrency, Text) F(HoldMusicFile, Text) F(HoldmusicVolume, Int) F(LCREnabled, Bool) \
  F(LCROwnProviderRateId, Int) F(LastCDRFileId, Int) F(LastCallId, Int) F(DefaultSIPRealm, Text)  \
  F(SIPAuthMode, Int) F(LoginDeviceType, Int) F(VoiceMailRecCodec, Byte) F(RecDTMFOn, Text)         \
  F(RecDTMFOff, Text) F(RecAll, Bool) F(RecAutoNumbers, Text) F(RecEnabled, Bool)                 \
  F(FirmwareUpdateEnabled, Bool) F(FTPServerName, Text) F(FTPUserName, Text) F(FTPPassword, Secret) \
  F(FTPFirmwarePath, Text)

// A user's personal entry (UserID set) or an entry of the server's editable phone book (UserID unset).
#define CDS_PHONEBOOK_FIELDS(F)                                                                    \
  F(PhoneBookID, Int) F(UserID, Int) F(Name, Text) F(Number, Text) F(SearchNumber, Text) F(Hide, Bool) \
  F(Description, Text)

// One line of the server's phone book: a user with one of his internal numbers (EditableEntryID and
// Description unset) or an entry of the editable phone book; UserStatus 0 logged off, 1 logged on,
// unset when not asked for or not a user.
#define CDS_PBX_PHONEBOOK_LIST_FIELDS(F)                                                              \
  F(EditableEntryID, Int) F(Name, Text) F(Number, Text) F(Description, Text) F(Editable, Bool) F(Hide, Bool) \
  F(UserStatus, Int)

#define CDS_FIRMWARE_FIELDS(F)                                                               \
  F(FirmwareID, Int) F(Name, Text) F(DeviceType, Text) F(Version, Text) F(FileName, Text) \
  F(FTPServerName, Text) F(FTPUserName, Text) F(FTPPassword, Secret) F(Enabled, Bool)

#define CDS_CURRENT_USER_DEVICE_FIELDS(F)                                                      \
  F(DeviceGUID, Guid) F(UserID, Int) F(Version, Text) F(IPAddress, Text) F(LoginIdentity, Secret) \
  F(LoginTime, Time) F(CTI, Bool) F(DeviceKind, Int) F(SignOfLife, Time)

#define CDS_CURRENT_PORT_DEVICE_FIELDS(F)                                                      \
  F(DeviceGUID, Guid) F(PortID, Int) F(Version, Text) F(IPAddress, Text) F(LoginIdentity, Secret) \
  F(LoginTime, Time) F(CTI, Bool) F(DeviceKind, Int) F(SignOfLife, Time)

#define CDS_FILE_FIELDS(F)                                                                  \
  F(FileID, Guid) F(Name, Text) F(Scope, Int) F(Category, Text) F(UserID, Int) F(Description, Text) \
  F(LastModificationUTC, Time)

// The users' call lists. The user of a phone-call entry is the one whose list shows it; the user of a
// callback request is the one asked to call back.
#define CDS_USER_PHONE_CALL_FIELDS(F)                                                               \
  F(UserPhoneCallID, Int) F(UserID, Int) F(TarvoPhoneCallID, Int) F(CallingNumber, Text)            \
  F(CallingName, Text) F(CalledNumber, Text) F(CalledName, Text) F(State, Int) F(CallbackState, Int) \
  F(DateTimeUTC, Time)

#define CDS_REDIAL_ITEM_FIELDS(F) \
  F(RedialItemID, Int) F(UserID, Int) F(Number, Text) F(Name, Text) F(DateTimeUTC, Time)

#define CDS_CALLBACK_REQUEST_FIELDS(F)                                                          \
  F(UserPhoneCallbackRequestID, Int) F(UserID, Int) F(RequestingUserID, Int)                    \
  F(TarvoPhoneCallID, Int) F(CalledNumber, Text) F(CalledName, Text) F(CallbackState, Int)      \
  F(DateTimeUTC, Time)

// The least-cost-routing rates the administration knows (by the rate library's rate id), each with
// its used flag.
#define CDS_LCR_RATE_FIELDS(F) F(RateId, Int) F(Enabled, Bool)

// Records that only queries produce (no table of their own).
#define CDS_ROUTED_NUMBER_MATCH_FIELDS(F)                                                        \
  F(ItemID, Int) F(TrunkGroupName, Text) F(NumberAccessGranted, Bool) F(NumberFilter, Text)     \
  F(MatchType, Int) F(Prefix, Text) F(PublicAccessPrefix, Text) F(PortAccessPrefix, Text)

#define CDS_PORT_SELECTION_FIELDS(F)                                                    \
  F(PortID, Int) F(Number, Text) F(NumberIsConfiguredOnTrunk, Bool)                     \
  F(NumberIsConfiguredOnTrunkAmbiguous, Bool) F(SuppressNumber, Text)

#define CDS_NUMBER_OWNER_FIELDS(F)                                                                \
  F(UserID, Int) F(GroupID, Int) F(MatchType, Int) F(Number, Text) F(InternalNumber, Text)       \
  F(NumberAccessGranted, Bool) F(CallingType, Int) F(CallingTimeout, Int)

// One name the phone books (or the users) give a number; Kind 1 a personal entry of UserID, 2 the PBX
// phone book, 3 the user UserID himself.
#define CDS_NAMES_BY_NUMBER_FIELDS(F) F(Name, Text) F(Number, Text) F(Kind, Int) F(UserID, Int)

// An internal number of a user and the public number of a trunk that stands for it outside.
#define CDS_NUMBER_MAPPING_FIELDS(F) F(InternalNumber, Text) F(PublicNumber, Text)

#define CDS_PARSED_REPLACEMENT_FIELDS(F) F(Prefix, Text) F(ReplacementString, Text)

#define CDS_VALUE_LIST_ITEM_FIELDS(F) F(KeyInt, Int) F(Text, Text)
