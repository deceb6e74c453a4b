// Local settings of the COM listeners (values of the "Options" section) and their defaults.
#pragma once

namespace Com::Remote::Setting {

inline constexpr char SocketGroup[] = "ComSocketGroup";            // group of run/com.sock; empty: the server's
inline constexpr char CallPoolSize[] = "ComCallPoolSize";          // threads serving remote calls
inline constexpr char MaxObjects[] = "ComMaxObjectsPerConnection"; // server objects one client may hold
inline constexpr char ClientCallDeadline[] = "ComClientCallDeadline";  // ms a call of a client's object may take
inline constexpr char MaxConnections[] = "ComMaxConnections";                // connections in total
inline constexpr char MaxConnectionsPerCaller[] = "ComMaxConnectionsPerCaller";  // of one uid or certificate
inline constexpr char TlsListener[] = "ComTlsListener";            // 1: the TLS listener is opened
inline constexpr char TlsAddress[] = "ComTlsAddress";
inline constexpr char TlsPort[] = "ComTlsPort";
inline constexpr char TlsCertFile[] = "ComTlsCertFile";  // the server's certificate chain (PEM)
inline constexpr char TlsKeyFile[] = "ComTlsKeyFile";    // its private key (PEM)
inline constexpr char TlsCaFile[] = "ComTlsCaFile";      // the CA that issues client certificates

namespace Default {
inline constexpr int CallPoolSize = 8;
inline constexpr int MaxObjects = 1024;
inline constexpr int ClientCallDeadline = 10000;
inline constexpr int MaxConnections = 1024;
inline constexpr int MaxConnectionsPerCaller = 64;
inline constexpr bool TlsListener = false;
inline constexpr char TlsAddress[] = "0.0.0.0";
inline constexpr int TlsPort = 5710;
}  // namespace Default

}  // namespace Com::Remote::Setting
