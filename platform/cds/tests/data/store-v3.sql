-- A store of schema version 3 with the demo configuration, as tarvo-cds of that version made it
-- (its dump; the key it was made with is store-v3.key). Kept to test the upgrade of real old stores.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE Meta (Name TEXT PRIMARY KEY, Value TEXT);
INSERT INTO Meta VALUES('SchemaVersion','3');
INSERT INTO Meta VALUES('KeyCheck','07018f1a5495e383e2433767351088c1');
CREATE TABLE ChangeLog (Seq INTEGER PRIMARY KEY AUTOINCREMENT, TableName TEXT NOT NULL, EntryID INTEGER NOT NULL DEFAULT 0, Deleted INTEGER NOT NULL DEFAULT 0, ChangedAt INTEGER NOT NULL);
INSERT INTO ChangeLog VALUES(1,'Locations',1,0,1797213495436);
INSERT INTO ChangeLog VALUES(2,'Locations',2,0,1797213495436);
INSERT INTO ChangeLog VALUES(3,'Locations#PublicAccessPrefixes',1,0,1797213495437);
INSERT INTO ChangeLog VALUES(4,'Locations#PublicAccessPrefixes',2,0,1797213495437);
INSERT INTO ChangeLog VALUES(5,'Users',1,0,1797213495471);
INSERT INTO ChangeLog VALUES(6,'Users',2,0,1797213495471);
INSERT INTO ChangeLog VALUES(7,'Users',3,0,1797213495471);
INSERT INTO ChangeLog VALUES(8,'Users',4,0,1797213495471);
INSERT INTO ChangeLog VALUES(9,'Users',5,0,1797213495471);
INSERT INTO ChangeLog VALUES(10,'Users#InternalNumbers',1,0,1797213495495);
INSERT INTO ChangeLog VALUES(11,'Users#InternalNumbers',2,0,1797213495495);
INSERT INTO ChangeLog VALUES(12,'Users#InternalNumbers',3,0,1797213495495);
INSERT INTO ChangeLog VALUES(13,'Users#InternalNumbers',4,0,1797213495495);
INSERT INTO ChangeLog VALUES(14,'Users#InternalNumbers',5,0,1797213495495);
INSERT INTO ChangeLog VALUES(15,'Users',6,0,1797213495514);
INSERT INTO ChangeLog VALUES(16,'Users#InternalNumbers',6,0,1797213495516);
INSERT INTO ChangeLog VALUES(17,'Locations',1,0,1797213495516);
INSERT INTO ChangeLog VALUES(18,'Users#MobileNumbers',1,0,1797213495517);
INSERT INTO ChangeLog VALUES(19,'Groups',1,0,1797213495536);
INSERT INTO ChangeLog VALUES(20,'Groups',2,0,1797213495536);
INSERT INTO ChangeLog VALUES(21,'Groups#InternalNumbers',1,0,1797213495551);
INSERT INTO ChangeLog VALUES(22,'Groups#InternalNumbers',2,0,1797213495551);
INSERT INTO ChangeLog VALUES(23,'Groups#Members',1,0,1797213495553);
INSERT INTO ChangeLog VALUES(24,'Groups#Members',1,0,1797213495553);
INSERT INTO ChangeLog VALUES(25,'Groups#Members',2,0,1797213495553);
INSERT INTO ChangeLog VALUES(26,'Groups#Members',2,0,1797213495553);
INSERT INTO ChangeLog VALUES(27,'Groups#Members',2,0,1797213495553);
INSERT INTO ChangeLog VALUES(28,'Users#SignalRelations',2,0,1797213495573);
INSERT INTO ChangeLog VALUES(29,'Users#SignalRelations',1,0,1797213495573);
INSERT INTO ChangeLog VALUES(30,'Users#SignalRelations',1,0,1797213495573);
INSERT INTO ChangeLog VALUES(31,'Users#SignalRelations',2,0,1797213495573);
INSERT INTO ChangeLog VALUES(32,'Users#SignalRelations',3,0,1797213495573);
INSERT INTO ChangeLog VALUES(33,'Users#SignalRelations',1,0,1797213495573);
INSERT INTO ChangeLog VALUES(34,'Users#SignalRelations',2,0,1797213495573);
INSERT INTO ChangeLog VALUES(35,'Users#SignalRelations',1,0,1797213495573);
INSERT INTO ChangeLog VALUES(36,'NumberFormatProfiles',1,0,1797213495592);
INSERT INTO ChangeLog VALUES(37,'NumberFormatProfiles',2,0,1797213495592);
INSERT INTO ChangeLog VALUES(38,'NumberFormatProfiles',3,0,1797213495592);
INSERT INTO ChangeLog VALUES(39,'NumberFormatProfiles#Replacements',3,0,1797213495607);
INSERT INTO ChangeLog VALUES(40,'NumberFormatProfiles#Replacements',3,0,1797213495607);
INSERT INTO ChangeLog VALUES(41,'NumberFormatProfiles#Replacements',3,0,1797213495607);
INSERT INTO ChangeLog VALUES(42,'NumberFormatProfiles#Replacements',3,0,1797213495607);
INSERT INTO ChangeLog VALUES(43,'Port',1,0,1797213495608);
INSERT INTO ChangeLog VALUES(44,'Port#RoutedNumbers',1,0,1797213495629);
INSERT INTO ChangeLog VALUES(45,'Port#RoutedNumbers',1,0,1797213495629);
INSERT INTO ChangeLog VALUES(46,'Port#RoutedNumbers',1,0,1797213495629);
INSERT INTO ChangeLog VALUES(47,'Port',2,0,1797213495669);
INSERT INTO ChangeLog VALUES(48,'TrunkGroups',1,0,1797213495684);
INSERT INTO ChangeLog VALUES(49,'TrunkGroups#Ports',1,0,1797213495704);
INSERT INTO ChangeLog VALUES(50,'TrunkGroups#Ports',1,0,1797213495704);
INSERT INTO ChangeLog VALUES(51,'TrunkGroups#RoutingRecords',1,0,1797213495724);
INSERT INTO ChangeLog VALUES(52,'UserNTAccounts',1,0,1797213495747);
INSERT INTO ChangeLog VALUES(53,'GlobalConfig',1,0,1797213495769);
INSERT INTO ChangeLog VALUES(54,'GlobalConfigItems',0,0,1797213495832);
INSERT INTO ChangeLog VALUES(55,'GlobalConfig',1,0,1797213495856);
INSERT INTO ChangeLog VALUES(56,'PhoneBook',1,0,1797213495868);
INSERT INTO ChangeLog VALUES(57,'Users',1,0,1797213495885);
INSERT INTO ChangeLog VALUES(58,'Users',2,0,1797213495935);
INSERT INTO ChangeLog VALUES(59,'Users',1,0,1797213495960);
INSERT INTO ChangeLog VALUES(60,'Users',2,0,1797213495986);
INSERT INTO ChangeLog VALUES(61,'Users',3,0,1797213495988);
INSERT INTO ChangeLog VALUES(62,'Users',4,0,1797213495988);
INSERT INTO ChangeLog VALUES(63,'Users',5,0,1797213495989);
INSERT INTO ChangeLog VALUES(64,'Users',6,0,1797213496008);
INSERT INTO ChangeLog VALUES(65,'Users',1,0,1797213496027);
INSERT INTO ChangeLog VALUES(66,'Users',2,0,1797213496027);
INSERT INTO ChangeLog VALUES(67,'Port',1,0,1797213496029);
INSERT INTO ChangeLog VALUES(68,'Port',2,0,1797213496056);
CREATE TABLE Locations (LocationID INTEGER PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''), IsDefault INTEGER NOT NULL DEFAULT 0, CountryCode TEXT, AreaCode TEXT, LongDistCallPrefix TEXT, InternationalCallPrefix TEXT, DefaultPublicAccessPrefix TEXT, MaxInterlocationCalls INTEGER, InternalNumberIDForUndeliverableCalls INTEGER, RowVersion INTEGER NOT NULL DEFAULT 1);
INSERT INTO Locations VALUES(1,'Headquarters',1,'49','89','0','00','0',NULL,1,2);
INSERT INTO Locations VALUES(2,'Branch',0,'49','30','0','00','0',4,NULL,1);
CREATE TABLE LocationPublicAccessPrefixes (PublicAccessPrefixID INTEGER PRIMARY KEY, LocationID INTEGER NOT NULL REFERENCES Locations(LocationID) ON DELETE CASCADE, Prefix TEXT NOT NULL, Position INTEGER NOT NULL DEFAULT 0);
INSERT INTO LocationPublicAccessPrefixes VALUES(1,1,'0',0);
INSERT INTO LocationPublicAccessPrefixes VALUES(2,2,'0',0);
CREATE TABLE Users (UserID INTEGER PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''), ShortName TEXT, DisplayName TEXT, EMail TEXT, Locked INTEGER NOT NULL DEFAULT 0, ZanduPin TEXT, ZanduPinHash TEXT UNIQUE, AutoLogin INTEGER NOT NULL DEFAULT 0, AutoLoginPhone TEXT COLLATE NOCASE UNIQUE, H323LoginAllowed INTEGER NOT NULL DEFAULT 1, SIPLoginAllowed INTEGER NOT NULL DEFAULT 1, TarvoLoginAllowed INTEGER NOT NULL DEFAULT 1, SIPAuthMode INTEGER NOT NULL DEFAULT 2, H323Alias TEXT COLLATE NOCASE UNIQUE, SIPUserID TEXT COLLATE NOCASE UNIQUE, SIPUserName TEXT, SIPPassword TEXT, TarvoPassword TEXT, LocationID INTEGER REFERENCES Locations(LocationID) ON DELETE SET NULL, MobileExtensionEnabled INTEGER NOT NULL DEFAULT 0, LoginID TEXT UNIQUE, LoginDeviceType INTEGER NOT NULL DEFAULT 1, CodecG711 INTEGER NOT NULL DEFAULT 1, CodecG729 INTEGER NOT NULL DEFAULT 1, CodecT38 INTEGER NOT NULL DEFAULT 0, FaxType INTEGER NOT NULL DEFAULT 0, ConferenceUser INTEGER NOT NULL DEFAULT 0, NewVoicemail INTEGER NOT NULL DEFAULT 0, ScriptPath TEXT, CallPermission INTEGER NOT NULL DEFAULT 3, RowVersion INTEGER NOT NULL DEFAULT 1, SuppressOwnNumber INTEGER, SecondCallEnabled INTEGER);
INSERT INTO Users VALUES(1,'alice','alice','Alice Archer','alice@example.org',0,'enc1:7gGK9y9p5p6+JpjgYa+YtIYB/XVEB56KWEr0/7TJaQs=','a4589f6c5f951555a19b289ac2786d8ef981d462de82767ae43a1f1a07b89161',0,NULL,1,1,1,2,NULL,'alice','alice','enc1:VczqOVGRVWqCActGdlWBVdCMUznBYJeT8mtOkYUVHAgdPgrtwkV/g5c=','enc1:Sd42HAjmo6O/zoDv9rbpKHNYNPUFUu31FS7R0CIkqK+1P4EPHrfLhkeE',1,0,NULL,1,1,1,0,0,0,0,NULL,3,4,NULL,NULL);
INSERT INTO Users VALUES(2,'bob','bob','Bob Baker','bob@example.org',0,'enc1:MRnqsuXjBg25O56CV+y4iT2h5clHHcKtv4kZAFPNw5A=','87c06be9507289c6b29014511db3377a946e154982fcae6e44b528bb3b0eb7ed',1,'00-0B-82-12-34-56',1,1,1,2,NULL,'bob','bob','enc1:lbMyQhAn10XXoISfqt54KFh9/TzlpncycmR4rw3VqvOYZhvu/cAb','enc1:Wyjr0ff5SkakkBHl4me10znpdCnH95jXLXetba0qwIwAmdtgpHW1nQ==',1,0,NULL,1,1,1,0,0,0,0,NULL,3,4,NULL,NULL);
INSERT INTO Users VALUES(3,'carol','carol','Carol Cooper','carol@example.org',0,NULL,NULL,0,NULL,1,1,1,2,'carol.h323','carol','carol','enc1:jH0in8fL1/Zoo2Wy6F9Mtc+VtHCXvRh1//3nhB1CKz+PWNyUShgyLbc=',NULL,1,0,NULL,1,1,1,0,0,0,0,NULL,1,2,NULL,NULL);
INSERT INTO Users VALUES(4,'dave','dave','Dave Dyer','dave@example.org',0,NULL,NULL,0,NULL,1,1,1,2,NULL,'dave','dave','enc1:BYYoe7joEqz/uV0zXWQGSwrdwhjoP869jS1u/UYrxB/dJAoni2/nyQ==',NULL,2,0,NULL,1,1,1,0,0,0,0,NULL,0,2,NULL,NULL);
INSERT INTO Users VALUES(5,'erin','erin','Erin Evans','erin@example.org',0,NULL,NULL,0,NULL,1,1,1,2,NULL,'erin','erin','enc1:qlORY7md63BA0Iy6ZddGNHeggAcJkq+c36VN0dz+IXOpa+Xh+UeO2w==',NULL,2,0,NULL,1,1,1,0,0,0,0,NULL,3,2,NULL,NULL);
INSERT INTO Users VALUES(6,'fax','fax','Fax Machine',NULL,0,NULL,NULL,0,NULL,1,1,1,2,NULL,'fax','fax','enc1:n3aHf9h6poh8Fgbmm2lehSX7i7T5otsa2RJYMF7f8psrj9qwx2ph',NULL,1,0,NULL,1,0,0,1,2,0,0,NULL,1,2,NULL,NULL);
CREATE TABLE Groups (GroupID INTEGER PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''), InternalName TEXT COLLATE NOCASE, CallingType INTEGER NOT NULL DEFAULT 0 CONSTRAINT CallingType_valid CHECK (CallingType BETWEEN 0 AND 3), CallingTimeout INTEGER NOT NULL DEFAULT 20000, RowVersion INTEGER NOT NULL DEFAULT 1);
INSERT INTO "Groups" VALUES(1,'Sales','sales',0,20000,1);
INSERT INTO "Groups" VALUES(2,'Service','service',3,20000,1);
CREATE TABLE InternalNumbers (InternalNumberID INTEGER PRIMARY KEY, Number TEXT NOT NULL UNIQUE CONSTRAINT Number_valid CHECK (Number <> '' AND Number NOT GLOB '*[^0-9*#+]*' AND substr(Number, 2) NOT GLOB '*+*'), UserID INTEGER REFERENCES Users(UserID) ON DELETE CASCADE, GroupID INTEGER REFERENCES Groups(GroupID) ON DELETE CASCADE, Position INTEGER NOT NULL DEFAULT 0, CONSTRAINT Owner_valid CHECK ((UserID IS NULL) <> (GroupID IS NULL)));
INSERT INTO InternalNumbers VALUES(1,'201',1,NULL,0);
INSERT INTO InternalNumbers VALUES(2,'202',2,NULL,0);
INSERT INTO InternalNumbers VALUES(3,'203',3,NULL,0);
INSERT INTO InternalNumbers VALUES(4,'204',4,NULL,0);
INSERT INTO InternalNumbers VALUES(5,'205',5,NULL,0);
INSERT INTO InternalNumbers VALUES(6,'208',6,NULL,0);
INSERT INTO InternalNumbers VALUES(7,'300',NULL,1,0);
INSERT INTO InternalNumbers VALUES(8,'310',NULL,2,0);
CREATE TABLE UserMobileNumbers (MobileNumberID INTEGER PRIMARY KEY, UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, MIN TEXT NOT NULL UNIQUE CONSTRAINT MIN_valid CHECK (MIN <> '' AND MIN NOT GLOB '*[^0-9*#+]*' AND substr(MIN, 2) NOT GLOB '*+*'), Position INTEGER NOT NULL DEFAULT 0);
INSERT INTO UserMobileNumbers VALUES(1,1,'01701234567',0);
CREATE TABLE UserNTAccounts (UserNTAccountID INTEGER PRIMARY KEY, Account TEXT NOT NULL COLLATE NOCASE CONSTRAINT Account_valid CHECK (Account <> ''), UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, UNIQUE (Account, UserID));
INSERT INTO UserNTAccounts VALUES(1,'S-1-22-1-1000',1);
CREATE TABLE SignalRelations (SignalRelationID INTEGER PRIMARY KEY, SenderUserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, ReceiverUserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, SignalType INTEGER NOT NULL CONSTRAINT SignalType_valid CHECK (SignalType IN (1, 2)), UNIQUE (SenderUserID, ReceiverUserID, SignalType));
INSERT INTO SignalRelations VALUES(1,1,2,1);
INSERT INTO SignalRelations VALUES(2,2,1,1);
INSERT INTO SignalRelations VALUES(3,1,3,1);
INSERT INTO SignalRelations VALUES(4,1,2,2);
CREATE TABLE GroupMembers (GroupMemberID INTEGER PRIMARY KEY, GroupID INTEGER NOT NULL REFERENCES Groups(GroupID) ON DELETE CASCADE, UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, Position INTEGER NOT NULL DEFAULT 0, UNIQUE (GroupID, UserID));
INSERT INTO GroupMembers VALUES(1,1,1,0);
INSERT INTO GroupMembers VALUES(2,1,2,1);
INSERT INTO GroupMembers VALUES(3,2,1,0);
INSERT INTO GroupMembers VALUES(4,2,2,1);
INSERT INTO GroupMembers VALUES(5,2,3,2);
CREATE TABLE Port (PortID INTEGER PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''), Enabled INTEGER NOT NULL DEFAULT 1, PortBundleType INTEGER NOT NULL DEFAULT 4, SIPAuthMode INTEGER NOT NULL DEFAULT 2, SIPUserID TEXT COLLATE NOCASE UNIQUE, SIPUserName TEXT, SIPPassword TEXT, SIPRealm TEXT, LocationID INTEGER REFERENCES Locations(LocationID) ON DELETE SET NULL, MaxCalls INTEGER NOT NULL DEFAULT 10, MaxOutgoingCalls INTEGER NOT NULL DEFAULT 10, CodecG711 INTEGER NOT NULL DEFAULT 1, CodecG729 INTEGER NOT NULL DEFAULT 1, CodecT38 INTEGER NOT NULL DEFAULT 0, MasterPBXPublicAccessPrefix TEXT, InBoundCalledNumberConversion TEXT, InBoundCallingNumberConversion TEXT, OutBoundCalledNumberConversion TEXT, OutBoundCallingNumberConversion TEXT, SuppressNumber TEXT, RowVersion INTEGER NOT NULL DEFAULT 1, MaxIncommingCalls INTEGER NOT NULL DEFAULT 10, LinkType INTEGER NOT NULL DEFAULT 0);
INSERT INTO Port VALUES(1,'provider',1,4,1,'tarvo-trunk','tarvo-trunk','enc1:0aV8bxbwor5J5jgaPbdW0RyzN1rZxWC7BBEcv0XlFvSLRiQf8HPjhTo=','sip.example.net',1,10,8,1,1,0,NULL,'Provider','Provider','Provider','Provider','+4989123450',2,8,0);
INSERT INTO Port VALUES(2,'provider2',1,4,1,'tarvo-trunk2','tarvo-trunk2','enc1:reO/VAQqGCOg2iHxAolfW4q3AwlGPmbrk35V6UnZe7mfT0hYN2oto2ZB','sip.example.net',2,4,4,1,1,0,NULL,'Provider','Provider','Provider','Provider','+4930555000',2,4,0);
CREATE TABLE PortRoutedNumbers (PortPublicNumberID INTEGER PRIMARY KEY, PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, Number TEXT NOT NULL CONSTRAINT Number_valid CHECK (Number <> '' AND Number NOT GLOB '*[^0-9*#+]*' AND substr(Number, 2) NOT GLOB '*+*'), InternalNumber TEXT CONSTRAINT InternalNumber_valid CHECK (InternalNumber <> '' AND InternalNumber NOT GLOB '*[^0-9*#+]*' AND substr(InternalNumber, 2) NOT GLOB '*+*'), UserID INTEGER REFERENCES Users(UserID) ON DELETE SET NULL, Position INTEGER NOT NULL DEFAULT 0, UNIQUE (PortID, Number));
INSERT INTO PortRoutedNumbers VALUES(1,1,'+4989123450201','201',1,0);
INSERT INTO PortRoutedNumbers VALUES(2,1,'+4989123450202','202',2,1);
INSERT INTO PortRoutedNumbers VALUES(3,1,'+4989123450300','300',NULL,2);
CREATE TABLE PortNumberRanges (PortNumberRangeID INTEGER PRIMARY KEY, PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, NumberType INTEGER NOT NULL DEFAULT 0, CountryCode TEXT, AreaCode TEXT, HeadNumber TEXT, TailNumberStart TEXT, TailNumberEnd TEXT, Position INTEGER NOT NULL DEFAULT 0);
CREATE TABLE PortLineOutReplacements (LineOutReplacementID INTEGER PRIMARY KEY, PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, Number TEXT, Replacement TEXT, PartyType INTEGER NOT NULL DEFAULT 1, ReplacementType INTEGER NOT NULL DEFAULT 1, Position INTEGER NOT NULL DEFAULT 0);
CREATE TABLE TrunkGroups (TrunkGroupID INTEGER PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''), RowVersion INTEGER NOT NULL DEFAULT 1);
INSERT INTO TrunkGroups VALUES(1,'PSTN',1);
CREATE TABLE TrunkGroupPorts (TrunkGroupPortID INTEGER PRIMARY KEY, TrunkGroupID INTEGER NOT NULL REFERENCES TrunkGroups(TrunkGroupID) ON DELETE CASCADE, PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, Position INTEGER NOT NULL DEFAULT 0, UNIQUE (TrunkGroupID, PortID));
INSERT INTO TrunkGroupPorts VALUES(1,1,1,0);
INSERT INTO TrunkGroupPorts VALUES(2,1,2,1);
CREATE TABLE RoutingRecords (RoutingRecordID INTEGER PRIMARY KEY, TrunkGroupID INTEGER NOT NULL REFERENCES TrunkGroups(TrunkGroupID) ON DELETE CASCADE, NumberFilter TEXT NOT NULL DEFAULT '' CONSTRAINT NumberFilter_valid CHECK (NumberFilter NOT GLOB '*[^0-9*#+Xx]*' AND substr(NumberFilter, 2) NOT GLOB '*+*'), MatchType INTEGER NOT NULL DEFAULT 0, Prefix TEXT NOT NULL DEFAULT '', PublicAccessPrefix TEXT NOT NULL DEFAULT '', PortAccessPrefix TEXT, PermissionLevel INTEGER NOT NULL DEFAULT 0, Position INTEGER NOT NULL DEFAULT 0);
INSERT INTO RoutingRecords VALUES(1,1,'0',3,'','0','0',1,0);
CREATE TABLE NumberFormatProfiles (NumberFormatProfileID INTEGER PRIMARY KEY, ProfileID TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT ProfileID_valid CHECK (ProfileID <> ''), Name TEXT, RowVersion INTEGER NOT NULL DEFAULT 1);
INSERT INTO NumberFormatProfiles VALUES(1,'PBXUser','Internal users',1);
INSERT INTO NumberFormatProfiles VALUES(2,'MEMUser','Mobile extensions',1);
INSERT INTO NumberFormatProfiles VALUES(3,'Provider','SIP provider',1);
CREATE TABLE NumberFormatReplacements (NumberReplacementID INTEGER PRIMARY KEY, NumberFormatProfileID INTEGER NOT NULL REFERENCES NumberFormatProfiles(NumberFormatProfileID) ON DELETE CASCADE, Direction INTEGER NOT NULL CONSTRAINT Direction_valid CHECK (Direction IN (0, 1)), Prefix TEXT NOT NULL, ReplacementString TEXT NOT NULL DEFAULT '', Position INTEGER NOT NULL DEFAULT 0);
INSERT INTO NumberFormatReplacements VALUES(1,3,0,'+[cc][ac]°','°',0);
INSERT INTO NumberFormatReplacements VALUES(2,3,0,'+[cc]°','[ldcp]°',1);
INSERT INTO NumberFormatReplacements VALUES(3,3,1,'[icp]°','+°',0);
INSERT INTO NumberFormatReplacements VALUES(4,3,1,'[ldcp]°','+[cc]°',1);
CREATE TABLE GlobalConfig (GlobalConfigID INTEGER PRIMARY KEY CONSTRAINT GlobalConfigID_valid CHECK (GlobalConfigID = 1), MailServer TEXT, SMTPUser TEXT, SMTPPassword TEXT, VoiceMailSenderAddress TEXT, SmtpPort INTEGER DEFAULT 25, SmtpWithTls INTEGER DEFAULT 0, UseSMTPAuthentication INTEGER DEFAULT 0, CDRDBConn TEXT, CDRFileFolder TEXT, MaxCDRFileSize INTEGER, LogCDRMode INTEGER DEFAULT 0 CONSTRAINT LogCDRMode_valid CHECK (LogCDRMode IN (0, 1, 2)), HiddenCDRNumberDigits INTEGER DEFAULT 0, ChargingUnitValue REAL, ChargingUnitCurrency TEXT, HoldMusicFile TEXT, HoldmusicVolume INTEGER, LCREnabled INTEGER DEFAULT 0, LCROwnProviderRateId INTEGER, LastCDRFileId INTEGER DEFAULT 0, LastCallId INTEGER DEFAULT 0, DefaultSIPRealm TEXT, SIPAuthMode INTEGER DEFAULT 1, LoginDeviceType INTEGER DEFAULT 62, VoiceMailRecCodec INTEGER, RowVersion INTEGER NOT NULL DEFAULT 1);
INSERT INTO GlobalConfig VALUES(1,NULL,NULL,NULL,'voicemail@tarvo.local',25,0,0,'sqlite:cdr/TarvoCDR.db','cdr/TarvoCDR.txt',1048576,1,0,0.059999999999999997779,'EUR',NULL,100,0,NULL,0,0,'tarvo.local',1,62,NULL,3);
CREATE TABLE GlobalConfigItems (ServerName TEXT NOT NULL COLLATE NOCASE, GroupName TEXT NOT NULL COLLATE NOCASE, Name TEXT NOT NULL COLLATE NOCASE, Value TEXT, PRIMARY KEY (ServerName, GroupName, Name));
INSERT INTO GlobalConfigItems VALUES('Server','GlobalConfig','PublicServerIPAddress','');
CREATE TABLE PhoneBook (PhoneBookID INTEGER PRIMARY KEY, UserID INTEGER REFERENCES Users(UserID) ON DELETE CASCADE, Name TEXT NOT NULL, Number TEXT NOT NULL, RowVersion INTEGER NOT NULL DEFAULT 1);
INSERT INTO PhoneBook VALUES(1,NULL,'Reception','201',1);
CREATE TABLE Firmware (FirmwareID INTEGER PRIMARY KEY, Name TEXT NOT NULL, DeviceType TEXT, Version TEXT, FileName TEXT, FTPServerName TEXT, FTPUserName TEXT, FTPPassword TEXT, RowVersion INTEGER NOT NULL DEFAULT 1);
CREATE TABLE Files (FileID TEXT PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE, Scope INTEGER NOT NULL CONSTRAINT Scope_valid CHECK (Scope IN (1, 2, 4, 64, 128)), Category TEXT, UserID INTEGER REFERENCES Users(UserID) ON DELETE CASCADE, Description TEXT, LastModificationUTC INTEGER, Content BLOB NOT NULL DEFAULT x'');
CREATE TABLE CurrentUserDevices (DeviceGUID TEXT PRIMARY KEY, UserID INTEGER NOT NULL, Version TEXT, IPAddress TEXT, LoginIdentity TEXT, LoginTime INTEGER, CTI INTEGER NOT NULL DEFAULT 0, DeviceKind INTEGER NOT NULL DEFAULT 0, SignOfLife INTEGER);
CREATE TABLE CurrentPortDevices (DeviceGUID TEXT PRIMARY KEY, PortID INTEGER NOT NULL, Version TEXT, IPAddress TEXT, LoginIdentity TEXT, LoginTime INTEGER, CTI INTEGER NOT NULL DEFAULT 0, DeviceKind INTEGER NOT NULL DEFAULT 0, SignOfLife INTEGER);
CREATE TABLE UserPhoneCalls (UserPhoneCallID INTEGER PRIMARY KEY, UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, TarvoPhoneCallID INTEGER NOT NULL, CallingNumber TEXT, CallingName TEXT, CalledNumber TEXT, CalledName TEXT, State INTEGER NOT NULL CONSTRAINT State_valid CHECK (State BETWEEN 0 AND 7), CallbackState INTEGER NOT NULL DEFAULT 0 CONSTRAINT CallbackState_valid CHECK (CallbackState IN (0, 1, 2)), DateTimeUTC INTEGER NOT NULL);
CREATE TABLE RedialItems (RedialItemID INTEGER PRIMARY KEY, UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, Number TEXT NOT NULL CONSTRAINT Number_valid CHECK (Number <> ''), Name TEXT, DateTimeUTC INTEGER NOT NULL);
CREATE TABLE UserPhoneCallbackRequests (UserPhoneCallbackRequestID INTEGER PRIMARY KEY, UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, RequestingUserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, TarvoPhoneCallID INTEGER NOT NULL, CalledNumber TEXT, CalledName TEXT, CallbackState INTEGER NOT NULL CONSTRAINT CallbackState_valid CHECK (CallbackState IN (0, 1, 2)), DateTimeUTC INTEGER NOT NULL, UNIQUE (UserID, RequestingUserID, TarvoPhoneCallID));
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('ChangeLog',68);
CREATE UNIQUE INDEX Locations_IsDefault ON Locations(IsDefault) WHERE IsDefault = 1;
CREATE INDEX InternalNumbers_UserID ON InternalNumbers(UserID);
CREATE INDEX InternalNumbers_GroupID ON InternalNumbers(GroupID);
CREATE INDEX UserMobileNumbers_UserID ON UserMobileNumbers(UserID);
CREATE INDEX SignalRelations_Receiver ON SignalRelations(ReceiverUserID);
CREATE INDEX PortRoutedNumbers_Number ON PortRoutedNumbers(Number);
CREATE INDEX PhoneBook_Name ON PhoneBook(Name);
CREATE INDEX UserPhoneCalls_UserID ON UserPhoneCalls(UserID, TarvoPhoneCallID);
CREATE INDEX RedialItems_UserID ON RedialItems(UserID);
CREATE INDEX UserPhoneCallbackRequests_Requesting ON UserPhoneCallbackRequests(RequestingUserID);
CREATE TRIGGER Locations_log0_ai AFTER INSERT ON Locations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations', NEW.LocationID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.LocationID IS NOT NULL;
END;
CREATE TRIGGER Locations_log0_au AFTER UPDATE ON Locations BEGIN
  UPDATE Locations SET RowVersion = OLD.RowVersion + 1 WHERE LocationID = NEW.LocationID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations', NEW.LocationID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.LocationID IS NOT NULL;
END;
CREATE TRIGGER Locations_log0_ad AFTER DELETE ON Locations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations', OLD.LocationID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.LocationID IS NOT NULL;
END;
CREATE TRIGGER LocationPublicAccessPrefixes_log1_ai AFTER INSERT ON LocationPublicAccessPrefixes BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations#PublicAccessPrefixes', NEW.LocationID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.LocationID IS NOT NULL;
END;
CREATE TRIGGER LocationPublicAccessPrefixes_log1_au AFTER UPDATE ON LocationPublicAccessPrefixes BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations#PublicAccessPrefixes', NEW.LocationID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.LocationID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations#PublicAccessPrefixes', OLD.LocationID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.LocationID IS NOT NULL AND OLD.LocationID IS NOT NEW.LocationID;
END;
CREATE TRIGGER LocationPublicAccessPrefixes_log1_ad AFTER DELETE ON LocationPublicAccessPrefixes BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Locations#PublicAccessPrefixes', OLD.LocationID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.LocationID IS NOT NULL;
END;
CREATE TRIGGER Users_log2_ai AFTER INSERT ON Users BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER Users_log2_au AFTER UPDATE ON Users BEGIN
  UPDATE Users SET RowVersion = OLD.RowVersion + 1 WHERE UserID = NEW.UserID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER Users_log2_ad AFTER DELETE ON Users BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users', OLD.UserID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL;
END;
CREATE TRIGGER InternalNumbers_log3_ai AFTER INSERT ON InternalNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#InternalNumbers', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL AND NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER InternalNumbers_log3_au AFTER UPDATE ON InternalNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#InternalNumbers', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL AND NEW.UserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#InternalNumbers', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NEW.UserID;
END;
CREATE TRIGGER InternalNumbers_log3_ad AFTER DELETE ON InternalNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#InternalNumbers', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NULL;
END;
CREATE TRIGGER InternalNumbers_log4_ai AFTER INSERT ON InternalNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#InternalNumbers', NEW.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GroupID IS NOT NULL AND NEW.GroupID IS NOT NULL;
END;
CREATE TRIGGER InternalNumbers_log4_au AFTER UPDATE ON InternalNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#InternalNumbers', NEW.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GroupID IS NOT NULL AND NEW.GroupID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#InternalNumbers', OLD.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.GroupID IS NOT NULL AND OLD.GroupID IS NOT NULL AND OLD.GroupID IS NOT NEW.GroupID;
END;
CREATE TRIGGER InternalNumbers_log4_ad AFTER DELETE ON InternalNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#InternalNumbers', OLD.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.GroupID IS NOT NULL AND OLD.GroupID IS NOT NULL;
END;
CREATE TRIGGER UserMobileNumbers_log5_ai AFTER INSERT ON UserMobileNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#MobileNumbers', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER UserMobileNumbers_log5_au AFTER UPDATE ON UserMobileNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#MobileNumbers', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#MobileNumbers', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NEW.UserID;
END;
CREATE TRIGGER UserMobileNumbers_log5_ad AFTER DELETE ON UserMobileNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#MobileNumbers', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL;
END;
CREATE TRIGGER UserNTAccounts_log6_ai AFTER INSERT ON UserNTAccounts BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'UserNTAccounts', NEW.UserNTAccountID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserNTAccountID IS NOT NULL;
END;
CREATE TRIGGER UserNTAccounts_log6_au AFTER UPDATE ON UserNTAccounts BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'UserNTAccounts', NEW.UserNTAccountID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserNTAccountID IS NOT NULL;
END;
CREATE TRIGGER UserNTAccounts_log6_ad AFTER DELETE ON UserNTAccounts BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'UserNTAccounts', OLD.UserNTAccountID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserNTAccountID IS NOT NULL;
END;
CREATE TRIGGER SignalRelations_log7_ai AFTER INSERT ON SignalRelations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', NEW.SenderUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.SenderUserID IS NOT NULL;
END;
CREATE TRIGGER SignalRelations_log7_au AFTER UPDATE ON SignalRelations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', NEW.SenderUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.SenderUserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', OLD.SenderUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.SenderUserID IS NOT NULL AND OLD.SenderUserID IS NOT NEW.SenderUserID;
END;
CREATE TRIGGER SignalRelations_log7_ad AFTER DELETE ON SignalRelations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', OLD.SenderUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.SenderUserID IS NOT NULL;
END;
CREATE TRIGGER SignalRelations_log8_ai AFTER INSERT ON SignalRelations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', NEW.ReceiverUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.ReceiverUserID IS NOT NULL;
END;
CREATE TRIGGER SignalRelations_log8_au AFTER UPDATE ON SignalRelations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', NEW.ReceiverUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.ReceiverUserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', OLD.ReceiverUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.ReceiverUserID IS NOT NULL AND OLD.ReceiverUserID IS NOT NEW.ReceiverUserID;
END;
CREATE TRIGGER SignalRelations_log8_ad AFTER DELETE ON SignalRelations BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Users#SignalRelations', OLD.ReceiverUserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.ReceiverUserID IS NOT NULL;
END;
CREATE TRIGGER Groups_log9_ai AFTER INSERT ON Groups BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups', NEW.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GroupID IS NOT NULL;
END;
CREATE TRIGGER Groups_log9_au AFTER UPDATE ON Groups BEGIN
  UPDATE Groups SET RowVersion = OLD.RowVersion + 1 WHERE GroupID = NEW.GroupID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups', NEW.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GroupID IS NOT NULL;
END;
CREATE TRIGGER Groups_log9_ad AFTER DELETE ON Groups BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups', OLD.GroupID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.GroupID IS NOT NULL;
END;
CREATE TRIGGER GroupMembers_log10_ai AFTER INSERT ON GroupMembers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#Members', NEW.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GroupID IS NOT NULL;
END;
CREATE TRIGGER GroupMembers_log10_au AFTER UPDATE ON GroupMembers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#Members', NEW.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GroupID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#Members', OLD.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.GroupID IS NOT NULL AND OLD.GroupID IS NOT NEW.GroupID;
END;
CREATE TRIGGER GroupMembers_log10_ad AFTER DELETE ON GroupMembers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Groups#Members', OLD.GroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.GroupID IS NOT NULL;
END;
CREATE TRIGGER Port_log11_ai AFTER INSERT ON Port BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
END;
CREATE TRIGGER Port_log11_au AFTER UPDATE ON Port BEGIN
  UPDATE Port SET RowVersion = OLD.RowVersion + 1 WHERE PortID = NEW.PortID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
END;
CREATE TRIGGER Port_log11_ad AFTER DELETE ON Port BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port', OLD.PortID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL;
END;
CREATE TRIGGER PortRoutedNumbers_log12_ai AFTER INSERT ON PortRoutedNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#RoutedNumbers', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
END;
CREATE TRIGGER PortRoutedNumbers_log12_au AFTER UPDATE ON PortRoutedNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#RoutedNumbers', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#RoutedNumbers', OLD.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL AND OLD.PortID IS NOT NEW.PortID;
END;
CREATE TRIGGER PortRoutedNumbers_log12_ad AFTER DELETE ON PortRoutedNumbers BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#RoutedNumbers', OLD.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL;
END;
CREATE TRIGGER PortNumberRanges_log13_ai AFTER INSERT ON PortNumberRanges BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#NumberRanges', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
END;
CREATE TRIGGER PortNumberRanges_log13_au AFTER UPDATE ON PortNumberRanges BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#NumberRanges', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#NumberRanges', OLD.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL AND OLD.PortID IS NOT NEW.PortID;
END;
CREATE TRIGGER PortNumberRanges_log13_ad AFTER DELETE ON PortNumberRanges BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#NumberRanges', OLD.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL;
END;
CREATE TRIGGER PortLineOutReplacements_log14_ai AFTER INSERT ON PortLineOutReplacements BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#LineOutReplacements', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
END;
CREATE TRIGGER PortLineOutReplacements_log14_au AFTER UPDATE ON PortLineOutReplacements BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#LineOutReplacements', NEW.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PortID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#LineOutReplacements', OLD.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL AND OLD.PortID IS NOT NEW.PortID;
END;
CREATE TRIGGER PortLineOutReplacements_log14_ad AFTER DELETE ON PortLineOutReplacements BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Port#LineOutReplacements', OLD.PortID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PortID IS NOT NULL;
END;
CREATE TRIGGER TrunkGroups_log15_ai AFTER INSERT ON TrunkGroups BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups', NEW.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER TrunkGroups_log15_au AFTER UPDATE ON TrunkGroups BEGIN
  UPDATE TrunkGroups SET RowVersion = OLD.RowVersion + 1 WHERE TrunkGroupID = NEW.TrunkGroupID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups', NEW.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER TrunkGroups_log15_ad AFTER DELETE ON TrunkGroups BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups', OLD.TrunkGroupID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER TrunkGroupPorts_log16_ai AFTER INSERT ON TrunkGroupPorts BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#Ports', NEW.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER TrunkGroupPorts_log16_au AFTER UPDATE ON TrunkGroupPorts BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#Ports', NEW.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.TrunkGroupID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#Ports', OLD.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.TrunkGroupID IS NOT NULL AND OLD.TrunkGroupID IS NOT NEW.TrunkGroupID;
END;
CREATE TRIGGER TrunkGroupPorts_log16_ad AFTER DELETE ON TrunkGroupPorts BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#Ports', OLD.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER RoutingRecords_log17_ai AFTER INSERT ON RoutingRecords BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#RoutingRecords', NEW.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER RoutingRecords_log17_au AFTER UPDATE ON RoutingRecords BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#RoutingRecords', NEW.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.TrunkGroupID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#RoutingRecords', OLD.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.TrunkGroupID IS NOT NULL AND OLD.TrunkGroupID IS NOT NEW.TrunkGroupID;
END;
CREATE TRIGGER RoutingRecords_log17_ad AFTER DELETE ON RoutingRecords BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'TrunkGroups#RoutingRecords', OLD.TrunkGroupID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.TrunkGroupID IS NOT NULL;
END;
CREATE TRIGGER NumberFormatProfiles_log18_ai AFTER INSERT ON NumberFormatProfiles BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles', NEW.NumberFormatProfileID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.NumberFormatProfileID IS NOT NULL;
END;
CREATE TRIGGER NumberFormatProfiles_log18_au AFTER UPDATE ON NumberFormatProfiles BEGIN
  UPDATE NumberFormatProfiles SET RowVersion = OLD.RowVersion + 1 WHERE NumberFormatProfileID = NEW.NumberFormatProfileID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles', NEW.NumberFormatProfileID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.NumberFormatProfileID IS NOT NULL;
END;
CREATE TRIGGER NumberFormatProfiles_log18_ad AFTER DELETE ON NumberFormatProfiles BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles', OLD.NumberFormatProfileID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.NumberFormatProfileID IS NOT NULL;
END;
CREATE TRIGGER NumberFormatReplacements_log19_ai AFTER INSERT ON NumberFormatReplacements BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles#Replacements', NEW.NumberFormatProfileID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.NumberFormatProfileID IS NOT NULL;
END;
CREATE TRIGGER NumberFormatReplacements_log19_au AFTER UPDATE ON NumberFormatReplacements BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles#Replacements', NEW.NumberFormatProfileID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.NumberFormatProfileID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles#Replacements', OLD.NumberFormatProfileID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.NumberFormatProfileID IS NOT NULL AND OLD.NumberFormatProfileID IS NOT NEW.NumberFormatProfileID;
END;
CREATE TRIGGER NumberFormatReplacements_log19_ad AFTER DELETE ON NumberFormatReplacements BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'NumberFormatProfiles#Replacements', OLD.NumberFormatProfileID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.NumberFormatProfileID IS NOT NULL;
END;
CREATE TRIGGER GlobalConfig_log20_ai AFTER INSERT ON GlobalConfig BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'GlobalConfig', NEW.GlobalConfigID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GlobalConfigID IS NOT NULL;
END;
CREATE TRIGGER GlobalConfig_log20_au AFTER UPDATE ON GlobalConfig BEGIN
  UPDATE GlobalConfig SET RowVersion = OLD.RowVersion + 1 WHERE GlobalConfigID = NEW.GlobalConfigID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'GlobalConfig', NEW.GlobalConfigID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.GlobalConfigID IS NOT NULL;
END;
CREATE TRIGGER GlobalConfig_log20_ad AFTER DELETE ON GlobalConfig BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'GlobalConfig', OLD.GlobalConfigID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.GlobalConfigID IS NOT NULL;
END;
CREATE TRIGGER GlobalConfigItems_log21_ai AFTER INSERT ON GlobalConfigItems BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'GlobalConfigItems', 0, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE 0 IS NOT NULL AND NEW.Name <> 'LastCallId';
END;
CREATE TRIGGER GlobalConfigItems_log21_au AFTER UPDATE ON GlobalConfigItems BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'GlobalConfigItems', 0, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE 0 IS NOT NULL AND NEW.Name <> 'LastCallId';
END;
CREATE TRIGGER GlobalConfigItems_log21_ad AFTER DELETE ON GlobalConfigItems BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'GlobalConfigItems', 0, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE 0 IS NOT NULL AND OLD.Name <> 'LastCallId';
END;
CREATE TRIGGER PhoneBook_log22_ai AFTER INSERT ON PhoneBook BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'PhoneBook', NEW.PhoneBookID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PhoneBookID IS NOT NULL;
END;
CREATE TRIGGER PhoneBook_log22_au AFTER UPDATE ON PhoneBook BEGIN
  UPDATE PhoneBook SET RowVersion = OLD.RowVersion + 1 WHERE PhoneBookID = NEW.PhoneBookID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'PhoneBook', NEW.PhoneBookID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.PhoneBookID IS NOT NULL;
END;
CREATE TRIGGER PhoneBook_log22_ad AFTER DELETE ON PhoneBook BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'PhoneBook', OLD.PhoneBookID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.PhoneBookID IS NOT NULL;
END;
CREATE TRIGGER Firmware_log23_ai AFTER INSERT ON Firmware BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Firmware', NEW.FirmwareID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.FirmwareID IS NOT NULL;
END;
CREATE TRIGGER Firmware_log23_au AFTER UPDATE ON Firmware BEGIN
  UPDATE Firmware SET RowVersion = OLD.RowVersion + 1 WHERE FirmwareID = NEW.FirmwareID AND NEW.RowVersion = OLD.RowVersion;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Firmware', NEW.FirmwareID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.FirmwareID IS NOT NULL;
END;
CREATE TRIGGER Firmware_log23_ad AFTER DELETE ON Firmware BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Firmware', OLD.FirmwareID, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.FirmwareID IS NOT NULL;
END;
CREATE TRIGGER Files_log24_ai AFTER INSERT ON Files BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Files', NEW.rowid, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.rowid IS NOT NULL;
END;
CREATE TRIGGER Files_log24_au AFTER UPDATE ON Files BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Files', NEW.rowid, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.rowid IS NOT NULL;
END;
CREATE TRIGGER Files_log24_ad AFTER DELETE ON Files BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'Files', OLD.rowid, 1, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.rowid IS NOT NULL;
END;
CREATE TRIGGER UserPhoneCalls_log25_ai AFTER INSERT ON UserPhoneCalls BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecalls', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER UserPhoneCalls_log25_au AFTER UPDATE ON UserPhoneCalls BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecalls', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecalls', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NEW.UserID;
END;
CREATE TRIGGER UserPhoneCalls_log25_ad AFTER DELETE ON UserPhoneCalls BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecalls', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL;
END;
CREATE TRIGGER RedialItems_log26_ai AFTER INSERT ON RedialItems BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#redialitems', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER RedialItems_log26_au AFTER UPDATE ON RedialItems BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#redialitems', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#redialitems', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NEW.UserID;
END;
CREATE TRIGGER RedialItems_log26_ad AFTER DELETE ON RedialItems BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#redialitems', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL;
END;
CREATE TRIGGER UserPhoneCallbackRequests_log27_ai AFTER INSERT ON UserPhoneCallbackRequests BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecallbackrequests', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
END;
CREATE TRIGGER UserPhoneCallbackRequests_log27_au AFTER UPDATE ON UserPhoneCallbackRequests BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecallbackrequests', NEW.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE NEW.UserID IS NOT NULL;
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecallbackrequests', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL AND OLD.UserID IS NOT NEW.UserID;
END;
CREATE TRIGGER UserPhoneCallbackRequests_log27_ad AFTER DELETE ON UserPhoneCallbackRequests BEGIN
  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT 'users#userphonecallbackrequests', OLD.UserID, 0, CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER) WHERE OLD.UserID IS NOT NULL;
END;
COMMIT;
