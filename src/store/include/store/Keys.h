#pragma once
// Names in the settings store that the program and the companion share.

namespace keys {

// Configuration, written by the companion's setup.
inline constexpr const char* kConfigApp = "Velto FTP Client";
inline constexpr const char* kConfigSection = "Settings";
inline constexpr const char* kAutoConnect = "AUTOFT";  // "Y" turns automatic connecting on
inline constexpr const char* kServer = "Server";
inline constexpr const char* kUser = "User";
inline constexpr const char* kPassword = "Password";
inline constexpr const char* kPort = "Pots";       // default 21
inline constexpr const char* kRemoteDir = "PatH";  // empty means "/"
inline constexpr const char* kNamedLocal = "oldDataRom";
inline constexpr const char* kNamedRemoteRead = "nowDataRom";
inline constexpr const char* kNamedRemoteWrite = "NowDataRom";

// TLS (FTPS) configuration of our own. Mode: "Off", "Auto", "Require" or "Implicit"
// (missing or empty: Auto; any other text is a bad setting); CAFile: a PEM file (empty: the
// system's store); Pin: the SHA-256 of the server's certificate, 64 hex digits, written on first
// use.
inline constexpr const char* kTlsApp = "ftpcourier";
inline constexpr const char* kTlsSection = "TLS";
inline constexpr const char* kTlsMode = "Mode";
inline constexpr const char* kTlsCaFile = "CAFile";
inline constexpr const char* kTlsPin = "Pin";
inline constexpr const char* kTlsModeRequire = "Require";

// Where the program runs, written at every start before anything else: the application
// folder in use (ending in '/'), so that the companion knows where to write the billing
// file.
inline constexpr const char* kOwnApp = "ftpcourier";
inline constexpr const char* kPathsSection = "Paths";
inline constexpr const char* kAppFolder = "AppFolder";
// Transfers, application "ftpcourier" as well. Sessions: how many control connections a
// backlog may use, 1 to 8 (missing or empty: 2).
inline constexpr const char* kTransferSection = "Transfer";
inline constexpr const char* kSessions = "Sessions";
// Protocol: "FTP" (missing, empty or any other text) or "SFTP", as the store compares names.
inline constexpr const char* kProtocol = "Protocol";
inline constexpr const char* kProtocolFtp = "FTP";
inline constexpr const char* kProtocolSftp = "SFTP";
// SSH (for SFTP), application "ftpcourier". HostKeyPin: the server's host key as OpenSSH
// prints it ("SHA256:" and base64), written on first use; IdentityFile: a private key file,
// tried before the password.
inline constexpr const char* kSshSection = "SSH";
inline constexpr const char* kHostKeyPin = "HostKeyPin";
inline constexpr const char* kIdentityFile = "IdentityFile";

// Shared flags and state reports.
inline constexpr const char* kFlagsApp = "KESSA_FTP";
inline constexpr const char* kFlagsSection = "type";
inline constexpr const char* kRunning = "FTP_OK";
inline constexpr const char* kUploadRequest = "Timer5";
inline constexpr const char* kConnectionState = "FTP_OpenConnection";
inline constexpr const char* kFileName = "FileName";
inline constexpr const char* kCurrentBytes = "lCurrentBytes";
inline constexpr const char* kMemo = "MEMO";
inline constexpr const char* kTotal = "Kessa_sumLong";
inline constexpr const char* kDate = "Date";

inline constexpr const char* kTrue = "True";
inline constexpr const char* kFalse = "False";
// "FTP_OpenConnection" after the server refused the login (not connected, and retrying
// will not help until the user or password is corrected).
inline constexpr const char* kLoginRefused = "LoginRefused";

}  // namespace keys
