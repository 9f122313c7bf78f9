#include "OpenSsl.h"

#include <dlfcn.h>

#include <string>

namespace net::openssl {
namespace {

// The ABI the headers describe: OpenSSL 3 is libssl.so.3 (with libcrypto.so.3 as its
// dependency, whose functions a lookup through libssl's handle finds too).
const std::string kLibrary = "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR);

struct Loading {
    Functions functions;
    bool ok = false;
    std::string error;
};

Loading OpenLibssl() {
    Loading result;
    void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        result.error = "cannot load OpenSSL (" + std::string(why ? why : kLibrary) + ")";
        return result;
    }
    std::string missing;
#define FTPCOURIER_OPENSSL_RESOLVE(name)                                                 \
    result.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    if (!result.functions.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    FTPCOURIER_OPENSSL_FUNCTIONS(FTPCOURIER_OPENSSL_RESOLVE)
#undef FTPCOURIER_OPENSSL_RESOLVE
    if (!missing.empty()) {
        // Kept loaded: another part of the process may use it; only TLS is unavailable.
        result.error = "cannot use OpenSSL: " + kLibrary + " lacks " + missing;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace

const Functions* Load(std::string& error) {
    static const Loading loading = OpenLibssl();  // once, thread-safe
    if (!loading.ok) {
        error = loading.error;
        return nullptr;
    }
    return &loading.functions;
}

}  // namespace net::openssl
