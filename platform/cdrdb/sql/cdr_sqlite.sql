-- The table of call detail records in an SQLite database (tarvo-cds cdrdb-init creates it).
-- The server fills the first 28 columns by their position, so keep their order; the names are free
-- except callid (first) and OriginationNumber, which the connection test's clean-up names. Every column
-- may be NULL. Texts longer than the width given here are cut by the server before they are written.
-- Times are local time as text, yyyy-mm-dd hh:mm:ss. The table name is the setting "CDRDBTable".
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS "TarvoCDR" (
  callid               INTEGER,
  OriginationNumber    VARCHAR(50),
  OriginationName      VARCHAR(80),
  CalledNumber         VARCHAR(50),
  CalledName           VARCHAR(80),
  DestinationNumber    VARCHAR(50),
  DestinationName      VARCHAR(80),
  StartTime            CHAR(19),
  ScriptConnectTime    CHAR(19),
  DeliveredTime        CHAR(19),
  ConnectTime          CHAR(19),
  EndTime              CHAR(19),
  Currency             VARCHAR(5),
  Costs                VARCHAR(10),
  State                VARCHAR(15),
  PublicAccessPrefix   VARCHAR(1),
  LCRProvider          VARCHAR(10),
  ProjectNumber        VARCHAR(50),
  AOC                  INTEGER,
  OriginationDevice    VARCHAR(50),
  DestinationDevice    VARCHAR(50),
  TransferredByNumber  VARCHAR(15),
  TransferredByName    VARCHAR(15),
  TransferredCallId1   INTEGER,
  TransferredCallId2   INTEGER,
  TransferredToCallId  INTEGER,
  TransferTime         CHAR(19),
  DisconnectReason     VARCHAR(50)
);
