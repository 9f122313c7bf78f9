#pragma once
// The compiled-in string table (resources/strings.tsv), looked up by what each text says.
#include <QString>

#include "courier/Locale.h"

namespace courier {

// Registers the compiled-in resources (string table, icon) with Qt's resource system.
// Idempotent; the first lookup does it too. Never blocks.
void RegisterCourierResources();

// The texts of the table. Each value is the entry's number within a language; the table
// holds it at that number plus the language's base (Strings.cpp). %1, %2... are filled in
// by the caller.
enum class Str {
    ServerLabel = 423,      // "Server:"
    UserLabel = 424,        // "User:"
    FolderLabel = 425,      // "Folder:"
    Connected = 427,        // the state line while idle and connected
    Connecting = 430,       // the state line of the first attempts and a named request
    SendingProgress = 431,  // "Sending NAME (SENT of SIZE, RATE/s)"
    Reconnecting = 432,     // "Reconnecting (attempt N)..."
    // The last transfer's line ("MEMO", which the companion reads): never change these.
    MemoTimeLabel = 433,   // "Time:"
    MemoTotalLabel = 434,  // "Total:"
    SentIn = 436,          // "Sent in SECONDS s"
    AutoConnectOff = 437,
    QueueLine = 438,      // "Queue: N waiting, M given up"
    LastErrorLine = 439,  // "Last error (WHEN): ERROR"
    SendingFile = 440,    // "Sending NAME (SIZE)", as a transfer starts
    UploadsPaused = 441,  // "Paused"
    VersionLine = 442,    // "Version V"
    // The tray menu's entries.
    MenuShowStatus = 443,
    MenuOpenLogFolder = 444,
    MenuPauseUploads = 445,
    MenuResumeUploads = 446,
    MenuCopyLastError = 447,
    LastTransferLine = 448,  // "Last transfer: NAME at TIME; N files sent today"
    // How the connection uses TLS, on the server line.
    TlsVerified = 449,  // "VERSION, verified"
    TlsPinned = 450,    // "VERSION, pinned"
    TlsPlain = 451,
    TlsRefused = 452,        // "TLS refused: WHY"
    LoginRefusedWait = 453,  // "... next attempt in SECONDS s"
    SettingNotUsable = 454,  // followed by which setting and why
    CannotReachWait = 455,   // "Cannot reach the FTP server: attempt N in SECONDS s"
    PausingAfter = 456,      // "Pausing after NAME": the file under way finishes first
    MenuConnectNow = 457,
    MenuRetryNow = 458,
    LastTransferOneToday = 459,  // as 448, with one file sent today
    // How an SFTP connection took the server's host key, on the server line.
    HostKeyPinned = 460,
    HostKeyPinnedNow = 461,
    HostKeyRefused = 462,  // "SFTP, host key refused: WHY"
};

// Text ID in LANGUAGE (empty when the table lacks it). The table is parsed once, on
// first use; never blocks.
QString TextOf(Language language, Str id);

}  // namespace courier
