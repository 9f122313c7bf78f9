#include "support/ScopedEnv.h"

#include <stdlib.h>

#include <cstdlib>

namespace testsupport {

namespace {

void SetOrUnset(const std::string& name, const char* value) {
    if (value) {
        ::setenv(name.c_str(), value, 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    Set(value);
}

ScopedEnv::~ScopedEnv() { SetOrUnset(name_, before_ ? before_->c_str() : nullptr); }

void ScopedEnv::Set(const char* value) const { SetOrUnset(name_, value); }

}  // namespace testsupport
