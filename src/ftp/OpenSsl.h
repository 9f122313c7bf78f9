#pragma once
// OpenSSL, loaded when the first TLS connection needs it rather than when the program
// starts: a program that never speaks TLS maps neither libssl nor libcrypto (about 1.7 MB
// of resident pages, and their relocations at every start). The table holds the functions
// the TLS stream calls, each typed by OpenSSL's own declaration, so that a call through
// it is checked as a direct call would be. The library is never linked: a direct call to
// OpenSSL anywhere else fails to link.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace net::openssl {

// Functions only: OpenSSL's macros (SSL_CTX_set_mode, BIO_get_mem_data...) expand to
// calls of SSL_CTX_ctrl and the like, which callers make through the table themselves.
#define FTPCOURIER_OPENSSL_FUNCTIONS(X) \
    X(ASN1_TIME_to_tm)                  \
    X(BIO_ctrl)                         \
    X(BIO_free)                         \
    X(BIO_new)                          \
    X(BIO_s_mem)                        \
    X(ERR_clear_error)                  \
    X(ERR_get_error)                    \
    X(ERR_peek_error)                   \
    X(ERR_reason_error_string)          \
    X(EVP_sha256)                       \
    X(SSL_CIPHER_get_name)              \
    X(SSL_CTX_ctrl)                     \
    X(SSL_CTX_free)                     \
    X(SSL_CTX_load_verify_file)         \
    X(SSL_CTX_new)                      \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_CTX_set_verify)               \
    X(SSL_SESSION_free)                 \
    X(SSL_connect)                      \
    X(SSL_ctrl)                         \
    X(SSL_free)                         \
    X(SSL_get0_param)                   \
    X(SSL_get1_peer_certificate)        \
    X(SSL_get1_session)                 \
    X(SSL_get_current_cipher)           \
    X(SSL_get_error)                    \
    X(SSL_get_verify_result)            \
    X(SSL_get_version)                  \
    X(SSL_new)                          \
    X(SSL_peek_ex)                      \
    X(SSL_pending)                      \
    X(SSL_read_ex)                      \
    X(SSL_session_reused)               \
    X(SSL_set1_host)                    \
    X(SSL_set_fd)                       \
    X(SSL_set_session)                  \
    X(SSL_set_shutdown)                 \
    X(SSL_shutdown)                     \
    X(SSL_write_ex)                     \
    X(TLS_client_method)                \
    X(X509_NAME_print_ex)               \
    X(X509_VERIFY_PARAM_set1_ip_asc)    \
    X(X509_digest)                      \
    X(X509_free)                        \
    X(X509_get0_notAfter)               \
    X(X509_get0_notBefore)              \
    X(X509_get_issuer_name)             \
    X(X509_get_subject_name)            \
    X(X509_verify_cert_error_string)

struct Functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): NAME is a member's name here, not a value
#define FTPCOURIER_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    FTPCOURIER_OPENSSL_FUNCTIONS(FTPCOURIER_OPENSSL_MEMBER)
#undef FTPCOURIER_OPENSSL_MEMBER
};

// The table, loaded by the first call (from any thread; later calls return at once);
// nullptr when this machine's OpenSSL cannot be loaded, ERROR then says why. The library
// stays loaded until the program ends.
const Functions* Load(std::string& error);

}  // namespace net::openssl
