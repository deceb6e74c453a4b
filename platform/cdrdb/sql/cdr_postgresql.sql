-- The table of call detail records in a PostgreSQL database: psql -f cdr_postgresql.sql "URI".
-- The server fills the first 28 columns by their position, so keep their order; the names are free
-- except callid (first) and OriginationNumber, which the connection test's clean-up names. Every column
-- may be NULL. Texts longer than the width given here are cut by the server before they are written.
-- Times are local time. The table name is the setting "CDRDBTable", taken as one quoted identifier:
-- "TarvoCDR" with its capitals.
CREATE TABLE IF NOT EXISTS "TarvoCDR" (
  callid               integer,
  OriginationNumber    varchar(50),
  OriginationName      varchar(80),
  CalledNumber         varchar(50),
  CalledName           varchar(80),
  DestinationNumber    varchar(50),
  DestinationName      varchar(80),
  StartTime            timestamp(0) without time zone,
  ScriptConnectTime    timestamp(0) without time zone,
  DeliveredTime        timestamp(0) without time zone,
  ConnectTime          timestamp(0) without time zone,
  EndTime              timestamp(0) without time zone,
  Currency             varchar(5),
  Costs                varchar(10),
  State                varchar(15),
  PublicAccessPrefix   varchar(1),
  LCRProvider          varchar(10),
  ProjectNumber        varchar(50),
  AOC                  boolean,
  OriginationDevice    varchar(50),
  DestinationDevice    varchar(50),
  TransferredByNumber  varchar(15),
  TransferredByName    varchar(15),
  TransferredCallId1   integer,
  TransferredCallId2   integer,
  TransferredToCallId  integer,
  TransferTime         timestamp(0) without time zone,
  DisconnectReason     varchar(50)
);
