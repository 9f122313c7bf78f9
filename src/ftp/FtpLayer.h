#pragma once
// The FTP layer under cFTP: our own functions shaped like the Windows internet library's
// FTP calls (same roles, handles and results), over POSIX sockets. A failing call returns
// 0/nullptr and leaves its code in GetLastError(); after 12003 the server's reply is in
// InternetGetLastResponseInfoA(). Codes and texts: ErrorText.h.
//
// Handles belong to the layer: a closed or unknown handle fails with 6, and closing a
// connection (or session) closes the remote file and search opened on it, so a caller
// that still holds those handles gets a clean failure. The layer is meant for one thread
// (the program's GUI thread); the last error and last reply are kept per thread.
//
// Blocking: a host name is resolved within Timeouts::resolveMs (15 s, then 12007), a
// connect waits at most Timeouts::connectMs (15 s), every reply (all its lines)
// Timeouts::replyMs (30 s), every data read or write, and the server's data connection in
// active mode, Timeouts::dataMs (30 s) without progress.
// Texts that would reach the server (server, user, password, paths, names) must not hold
// CR, LF or NUL: such a call fails with 87 and sends nothing.
#include <cstdint>
#include <string_view>

namespace inet {

using HINTERNET = void*;
using DWORD = uint32_t;
using BOOL = int;

inline constexpr DWORD kServiceFtp = 1;
inline constexpr DWORD kFlagPassive = 0x08000000;
inline constexpr DWORD kTransferAscii = 1;   // TYPE A; the bytes are sent unchanged
inline constexpr DWORD kTransferBinary = 2;  // TYPE I
inline constexpr DWORD kFlagReload = 0x80000000;
inline constexpr DWORD kGenericRead = 0x80000000;
inline constexpr DWORD kGenericWrite = 0x40000000;
inline constexpr DWORD kAttributeDirectory = 0x10;
inline constexpr DWORD kAttributeNormal = 0x80;

// One entry of a search, as FtpFindFirstFileA and InternetFindNextFileA fill it.
// Times count 100 ns since 1601-01-01 00:00 UTC; 0 where the server gave none.
struct FindRecord {
    DWORD attributes = 0;  // 0x10 folder, 0x80 file
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    DWORD sizeHigh = 0;
    DWORD sizeLow = 0;
    DWORD reserved0 = 0;
    DWORD reserved1 = 0;
    char name[260] = {};
    char alternateName[14] = {};
};

struct Timeouts {
    int resolveMs = 15000;  // a host name (not an address) to its addresses
    int connectMs = 15000;
    int replyMs = 30000;
    int dataMs = 30000;       // without progress
    int idleCheckMs = 30000;  // NOOP before an operation on a connection idle this long
};
void SetTimeouts(const Timeouts& timeouts);
Timeouts GetTimeouts();

// The calling thread's last error code.
DWORD GetLastError();

// Always succeeds: this system has no dial-up to start.
BOOL InternetAutodial(DWORD flags, void* parentWindow);
// A session handle (no network traffic).
HINTERNET InternetOpenA(std::string_view agent, DWORD accessType, std::string_view proxy,
                        std::string_view bypass, DWORD flags);
// Connects and logs in (port 0: 21). FLAGS 0 or kFlagPassive. Blocks for the network.
HINTERNET InternetConnectA(HINTERNET session, std::string_view server, uint16_t port,
                           std::string_view user, std::string_view password, DWORD service,
                           DWORD flags, uintptr_t context);
// Opens a remote file for a chunked transfer (STOR or RETR). Until it is closed, other
// calls on the connection fail with 12110.
HINTERNET FtpOpenFileA(HINTERNET connection, std::string_view name, DWORD access, DWORD flags,
                       uintptr_t context);
// Writes go through a 64 KiB buffer and mostly only copy; the last flush is done by
// InternetCloseHandle, which returns the server's verdict on the upload.
BOOL InternetWriteFile(HINTERNET file, const void* buffer, DWORD count, DWORD* written);
// Reads COUNT bytes, or fewer at the end of the data (then *read tells how many).
BOOL InternetReadFile(HINTERNET file, void* buffer, DWORD count, DWORD* read);
// Ends a remote file at once after a failure: the data connection is reset, so the server
// does not take a part of a file for the whole. Closes the handle.
BOOL FtpAbortFile(HINTERNET file);
BOOL FtpPutFileA(HINTERNET connection, std::string_view localFile, std::string_view remoteFile,
                 DWORD flags, uintptr_t context);
// Replaces LOCALFILE when it exists (failIfExists false).
BOOL FtpGetFileA(HINTERNET connection, std::string_view remoteFile, std::string_view localFile,
                 BOOL failIfExists, DWORD attributes, DWORD flags, uintptr_t context);
BOOL FtpRenameFileA(HINTERNET connection, std::string_view existing, std::string_view newName);
BOOL FtpCreateDirectoryA(HINTERNET connection, std::string_view directory);
BOOL FtpRemoveDirectoryA(HINTERNET connection, std::string_view directory);
BOOL FtpDeleteFileA(HINTERNET connection, std::string_view file);
BOOL FtpSetCurrentDirectoryA(HINTERNET connection, std::string_view directory);
// Copies the folder and a NUL into BUFFER; *length is its size in, the text length out.
BOOL FtpGetCurrentDirectoryA(HINTERNET connection, char* buffer, DWORD* length);
// Lists the pattern's folder (MLSD when offered, else LIST) and keeps the entries whose
// name matches the pattern's last part ('*' and '?'; "*.*" means all; empty or a trailing
// '/' means all). Nothing matching: nullptr with code 18.
HINTERNET FtpFindFirstFileA(HINTERNET connection, std::string_view pattern, FindRecord* record,
                            DWORD flags, uintptr_t context);
// The next entry; FALSE with code 18 after the last.
BOOL InternetFindNextFileA(HINTERNET find, FindRecord* record);
// Closes any handle. A remote file opened for writing is finished here: FALSE (12003, the
// reply kept) when the server did not confirm the upload with a 2xx reply.
BOOL InternetCloseHandle(HINTERNET handle);
// The server's last reply on this thread, NUL-terminated, cut to *length - 1 bytes.
BOOL InternetGetLastResponseInfoA(DWORD* error, char* buffer, DWORD* length);

}  // namespace inet
