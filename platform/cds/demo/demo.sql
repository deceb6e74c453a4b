-- Demo configuration: what `tarvo-cds init --demo` loads and the run command starts with.
-- Secrets are written in clear here; the loader encrypts them before the transaction ends.
-- These passwords and PINs exist for trying the server out on a test network only.

-- Two locations; Headquarters is the default one.
INSERT INTO Locations (LocationID, Name, IsDefault, CountryCode, AreaCode, LongDistCallPrefix,
                       InternationalCallPrefix, DefaultPublicAccessPrefix, MaxInterlocationCalls)
VALUES (1, 'Headquarters', 1, '49', '89', '0', '00', '0', NULL),
       (2, 'Branch', 0, '49', '30', '0', '00', '0', 4);
INSERT INTO LocationPublicAccessPrefixes (LocationID, Prefix, Position) VALUES (1, '0', 0), (2, '0', 0);

-- Users with SIP credentials; alice and bob may also log on with a PIN.
-- bob's desk phone logs him on by its MAC address; carol's, dave's and erin's H.323 phones log
-- on by their aliases.
INSERT INTO Users (UserID, Name, ShortName, DisplayName, EMail, ZanduPin, SIPUserID, SIPUserName, SIPPassword,
                   TarvoPassword, LocationID, SIPAuthMode, CallPermission, AutoLogin, AutoLoginPhone, H323Alias)
VALUES (1, 'alice', 'alice', 'Alice Archer', 'alice@example.org', '4711', 'alice', 'alice', 'alice-demo-pw',
        'alice-login-pw', 1, 2, 3, 0, NULL, NULL),
       (2, 'bob', 'bob', 'Bob Baker', 'bob@example.org', '4712', 'bob', 'bob', 'bob-demo-pw',
        'bob-login-pw', 1, 2, 3, 1, '00-0B-82-12-34-56', NULL),
       (3, 'carol', 'carol', 'Carol Cooper', 'carol@example.org', NULL, 'carol', 'carol', 'carol-demo-pw',
        NULL, 1, 2, 1, 0, NULL, 'carol.h323'),
       (4, 'dave', 'dave', 'Dave Dyer', 'dave@example.org', NULL, 'dave', 'dave', 'dave-demo-pw',
        NULL, 2, 2, 0, 0, NULL, 'dave.h323'),
       (5, 'erin', 'erin', 'Erin Evans', 'erin@example.org', NULL, 'erin', 'erin', 'erin-demo-pw',
        NULL, 2, 2, 3, 0, NULL, 'erin.h323');
INSERT INTO InternalNumbers (Number, UserID, Position)
VALUES ('201', 1, 0), ('202', 2, 0), ('203', 3, 0), ('204', 4, 0), ('205', 5, 0);
-- A fax machine: T.38 only.
INSERT INTO Users (UserID, Name, ShortName, DisplayName, SIPUserID, SIPUserName, SIPPassword, LocationID, SIPAuthMode,
                   CallPermission, CodecG711, CodecG729, CodecT38, FaxType)
VALUES (6, 'fax', 'fax', 'Fax Machine', 'fax', 'fax', 'fax-demo-pw', 1, 2, 1, 0, 0, 1, 2);
INSERT INTO InternalNumbers (Number, UserID, Position) VALUES ('208', 6, 0);
-- Calls from outside to one of our numbers that reaches nobody go to the reception (alice) at Headquarters.
UPDATE Locations SET InternalNumberIDForUndeliverableCalls = (SELECT InternalNumberID FROM InternalNumbers
                                                               WHERE Number = '201')
 WHERE LocationID = 1;
INSERT INTO UserMobileNumbers (UserID, MIN, Position) VALUES (1, '01701234567', 0);

-- A group ringing alice and bob at once, and one trying alice, bob and carol in turn (timeouts in
-- milliseconds).
INSERT INTO Groups (GroupID, Name, InternalName, CallingType, CallingTimeout)
VALUES (1, 'Sales', 'sales', 0, 20000), (2, 'Service', 'service', 3, 20000);
INSERT INTO InternalNumbers (Number, GroupID, Position) VALUES ('300', 1, 0), ('310', 2, 0);
INSERT INTO GroupMembers (GroupID, UserID, Position) VALUES (1, 1, 0), (1, 2, 1), (2, 1, 0), (2, 2, 1), (2, 3, 2);

-- Status relations: alice and bob see each other, carol sees alice; bob hears of alice's calls.
INSERT INTO SignalRelations (SenderUserID, ReceiverUserID, SignalType)
VALUES (1, 2, 1), (2, 1, 1), (1, 3, 1), (1, 2, 2);

-- Number-format profiles: the two user profiles the server asks for, and one for the provider trunk.
-- Numbers cross the provider trunk in international form both ways: what the provider sends in
-- national or international dialling form, as a number or as the user of a SIP address in whatever
-- domain, is made international (so a call to a trunk's public number finds the user it names), and
-- what the users dial is made international for the provider.
INSERT INTO NumberFormatProfiles (NumberFormatProfileID, ProfileID, Name)
VALUES (1, 'PBXUser', 'Internal users'), (2, 'MEMUser', 'Mobile extensions'), (3, 'Provider', 'SIP provider');
INSERT INTO NumberFormatReplacements (NumberFormatProfileID, Direction, Prefix, ReplacementString, Position)
VALUES (3, 0, '[icp]°', '+°', 0),
       (3, 0, '[ldcp]°', '+[cc]°', 1),
       (3, 0, 'sip:[icp]°@°', '+°', 2),
       (3, 0, 'sip:[ldcp]°@°', '+[cc]°', 3),
       (3, 0, 'sip:°@°', '°', 4),
       (3, 1, '[icp]°', '+°', 0),
       (3, 1, '[ldcp]°', '+[cc]°', 1);

-- A SIP trunk to the provider with three public numbers, its trunk group and the route "0 for an
-- outside line". Of its 10 channels at most 8 carry calls in either direction.
INSERT INTO Port (PortID, Name, Enabled, PortBundleType, SIPAuthMode, SIPUserID, SIPUserName, SIPPassword, SIPRealm,
                  LocationID, MaxCalls, MaxIncommingCalls, MaxOutgoingCalls, LinkType, InBoundCalledNumberConversion,
                  InBoundCallingNumberConversion, OutBoundCalledNumberConversion, OutBoundCallingNumberConversion,
                  SuppressNumber)
VALUES (1, 'provider', 1, 4, 1, 'tarvo-trunk', 'tarvo-trunk', 'trunk-demo-pw', 'sip.example.net', 1, 10, 8, 8, 0,
        'Provider', 'Provider', 'Provider', 'Provider', '+4989123450');
INSERT INTO PortRoutedNumbers (PortID, Number, InternalNumber, UserID, Position)
VALUES (1, '+4989123450201', '201', 1, 0),
       (1, '+4989123450202', '202', 2, 1),
       (1, '+4989123450300', '300', NULL, 2);
-- A second, smaller SIP trunk at the Branch without public numbers of its own.
INSERT INTO Port (PortID, Name, Enabled, PortBundleType, SIPAuthMode, SIPUserID, SIPUserName, SIPPassword, SIPRealm,
                  LocationID, MaxCalls, MaxIncommingCalls, MaxOutgoingCalls, LinkType, InBoundCalledNumberConversion,
                  InBoundCallingNumberConversion, OutBoundCalledNumberConversion, OutBoundCallingNumberConversion,
                  SuppressNumber)
VALUES (2, 'provider2', 1, 4, 1, 'tarvo-trunk2', 'tarvo-trunk2', 'trunk2-demo-pw', 'sip.example.net', 2, 4, 4, 4, 0,
        'Provider', 'Provider', 'Provider', 'Provider', '+4930555000');
-- A SIP link to another server: it registers there as tarvo-link (its realm names the registrar's
-- host and port) and belongs to no trunk group, so no route leads out through it.
INSERT INTO Port (PortID, Name, Enabled, PortBundleType, SIPAuthMode, SIPUserID, SIPUserName, SIPPassword, SIPRealm,
                  LocationID, MaxCalls, MaxIncommingCalls, MaxOutgoingCalls, LinkType)
VALUES (3, 'siplink', 1, 4, 1, 'tarvo-link', 'tarvo-link', 'link-demo-pw', '127.0.0.1:5070', 1, 2, 2, 2, 0);
INSERT INTO TrunkGroups (TrunkGroupID, Name) VALUES (1, 'PSTN');
INSERT INTO TrunkGroupPorts (TrunkGroupID, PortID, Position) VALUES (1, 1, 0), (1, 2, 1);
INSERT INTO RoutingRecords (TrunkGroupID, NumberFilter, MatchType, Prefix, PublicAccessPrefix, PortAccessPrefix,
                            PermissionLevel, Position)
VALUES (1, '0', 3, '', '0', '0', 1, 0);

-- Windows-style accounts of the Linux users that may log on their desktop clients.
INSERT INTO UserNTAccounts (Account, UserID) VALUES ('S-1-22-1-1000', 1);

-- Global settings the server reads.
UPDATE GlobalConfig SET DefaultSIPRealm = 'tarvo.local', SIPAuthMode = 1, LoginDeviceType = 62,
       SmtpPort = 25, SmtpWithTls = 0, UseSMTPAuthentication = 0, VoiceMailSenderAddress = 'voicemail@tarvo.local',
       LogCDRMode = 1, CDRFileFolder = 'cdr/TarvoCDR.txt', MaxCDRFileSize = 1048576, HiddenCDRNumberDigits = 0, ChargingUnitValue = 0.06,
       ChargingUnitCurrency = 'EUR', HoldmusicVolume = 100, LCREnabled = 0
 WHERE GlobalConfigID = 1;
INSERT INTO GlobalConfigItems (ServerName, GroupName, Name, Value)
VALUES ('Server', 'GlobalConfig', 'PublicServerIPAddress', '');
-- The CDR database that "LogCDRMode" 2 writes to (tarvo-cds cdrdb-init creates it).
UPDATE GlobalConfig SET CDRDBConn = 'sqlite:cdr/TarvoCDR.db' WHERE GlobalConfigID = 1;

-- The server's phone book: a speed dial.
INSERT INTO PhoneBook (UserID, Name, Number) VALUES (NULL, 'Reception', '201');
