#pragma once
// How a session uses TLS (FTPS), handed in by the caller, and what the login found: the
// FTP library reads and writes no settings itself. The caller keeps what it must (a
// certificate pinned now, TLS seen at login) from the outcome.
#include <optional>
#include <string>
#include <string_view>

namespace ftp {

// Off: plain FTP. Auto: AUTH TLS when the server accepts it, plain otherwise (but never
// after a certificate was pinned or with a CA file); a certificate that neither verifies
// nor matches the pin is pinned when no pin and no CA file is set (trust on first use).
// Require: AUTH TLS mandatory, the certificate must verify or match the pin. Implicit: TLS
// from the first byte. With a CA file, in every mode, the certificate must verify.
enum class TlsMode { Off, Auto, Require, Implicit };

struct TlsSettings {
    TlsMode mode = TlsMode::Off;
    std::string caFile;  // trusted certificates (PEM); empty: the system's store
    std::string pin;     // SHA-256 of the server's certificate (hex, colons allowed); or empty
    // The name the certificate must carry and SNI sends, when the connection goes to an
    // address resolved from it; empty: the host given to the login.
    std::string serverName;
};

// How the server's certificate was taken.
enum class TlsAcceptance {
    None,       // no TLS handshake took place
    Verified,   // it chains to a trusted certificate and names the server
    Pinned,     // it matches the pin
    PinnedNow,  // trusted on first use: the caller should store the fingerprint as the pin
    Rejected,   // the attempt failed on it (failure says why)
};

// What the last login found about TLS.
struct TlsOutcome {
    bool used = false;  // the session is logged in over TLS (data connections too)
    TlsAcceptance acceptance = TlsAcceptance::None;
    std::string version, cipher;        // of the control connection
    std::string subject, issuer;        // of the server's certificate
    std::string validFrom, validUntil;  // "YYYY-MM-DD HH:MM:SS UTC"
    std::string fingerprint;            // SHA-256, 64 upper-case hex digits
    std::string failure;                // why TLS failed or the certificate was refused
};

// The mode a stored text names ("Off", "Auto", "Require", "Implicit", any letter case, or
// empty for Auto); nullopt for anything else, nothing trimmed. Never blocks.
std::optional<TlsMode> ParseTlsMode(std::string_view text);
// The stored text of MODE.
const char* TlsModeName(TlsMode mode);
// TEXT as 64 upper-case hex digits (colons and spaces dropped, any letter case); empty
// when it is not a SHA-256 fingerprint.
std::string NormalizeFingerprint(std::string_view text);
// FINGERPRINT (64 hex digits) as pairs joined by colons, as certificate tools print it.
std::string ColonFingerprint(std::string_view fingerprint);

// What the activity log and check say after a login without TLS.
inline constexpr const char* kPlainLoginWarning =
    "Logged in without TLS: the password and the recordings cross the network in the clear "
    "(set \"Mode\" to \"Require\" once the server offers TLS)";

}  // namespace ftp
