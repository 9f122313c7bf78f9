#pragma once
// libssh2, loaded when the first SFTP session opens rather than when the program starts: a
// program that only speaks FTP maps neither libssh2 nor the libcrypto under it. Include after
// <libssh2.h>, in SshConnection.cpp only: every libssh2 function that file calls (the
// header's convenience macros expand to these) then goes through the table, each pointer
// typed by libssh2's own declaration. The library is never linked.
#include <libssh2.h>

#include <string>

namespace sftp::libssh2 {

#define FTPCOURIER_LIBSSH2_FUNCTIONS(X)       \
    X(libssh2_init)                           \
    X(libssh2_session_init_ex)                \
    X(libssh2_session_free)                   \
    X(libssh2_session_set_blocking)           \
    X(libssh2_session_method_pref)            \
    X(libssh2_session_handshake)              \
    X(libssh2_session_last_errno)             \
    X(libssh2_session_last_error)             \
    X(libssh2_session_block_directions)       \
    X(libssh2_session_hostkey)                \
    X(libssh2_session_disconnect_ex)          \
    X(libssh2_hostkey_hash)                   \
    X(libssh2_userauth_list)                  \
    X(libssh2_userauth_authenticated)         \
    X(libssh2_userauth_publickey_fromfile_ex) \
    X(libssh2_userauth_password_ex)           \
    X(libssh2_channel_open_ex)                \
    X(libssh2_channel_process_startup)        \
    X(libssh2_channel_write_ex)               \
    X(libssh2_channel_read_ex)                \
    X(libssh2_channel_eof)                    \
    X(libssh2_channel_close)                  \
    X(libssh2_channel_free)

struct Functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): NAME is a member's name here, not a value
#define FTPCOURIER_LIBSSH2_MEMBER(name) decltype(&::name) name = nullptr;
    FTPCOURIER_LIBSSH2_FUNCTIONS(FTPCOURIER_LIBSSH2_MEMBER)
#undef FTPCOURIER_LIBSSH2_MEMBER
};

// The table, loaded (and libssh2_init run) on the first call; null with ERROR set when the
// library cannot be loaded or lacks a function. Thread-safe.
const Functions* Load(std::string& error);
// The table Load returned; only after a Load that succeeded.
const Functions& Loaded();

}  // namespace sftp::libssh2
