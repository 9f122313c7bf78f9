#pragma once
// What the ftpcourier-ctl commands share: the usage error, argument checks, output and the
// configured store.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/SettingsStore.h"
#include "store/Text.h"

namespace ctl {

// The words after the command name.
using Args = std::vector<std::string>;

// A command used wrongly. main() prints the text on stderr and exits with status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError("usage: ftpcourier-ctl " + SYNOPSIS) unless ARGS holds between MIN
// and MAX words.
void ExpectArgs(const Args& args, std::size_t min, std::size_t max, std::string_view synopsis);

// Writes TEXT and a newline to stdout. main() reports a failed stdout at the end.
void PrintLine(std::string_view text);

// The user's settings store, the one the program reads (Settings()). Held writes are
// committed by main() after the command, so their failures are reported.
store::SettingsStore& ConfiguredStore();

// Texts from elsewhere are shown through the store's escaping (store/Text.h).
using store::EscapeControls;

// TEXT as a JSON string, quotes included: '"', '\\' and control characters escaped, a byte
// that is not part of valid UTF-8 given as U+FFFD. Never blocks.
std::string JsonString(std::string_view text);

// One JSON object, built field by field in order ({"a":1,"b":"x"}), on one line.
class JsonObject {
  public:
    JsonObject& add(std::string_view name, std::string_view text);
    JsonObject& add(std::string_view name, const char* text) {
        return add(name, std::string_view(text));
    }
    JsonObject& add(std::string_view name, int64_t number);
    JsonObject& add(std::string_view name, bool value);
    JsonObject& addNull(std::string_view name);
    // JSON is already JSON text (an array, an object).
    JsonObject& addRaw(std::string_view name, std::string_view json);
    std::string text() const;

  private:
    std::string text_;
};

// Removes FLAG from ARGS where it stands; true when it was there.
bool TakeFlag(Args& args, std::string_view flag);

// The pid of the running ftpcourier on the configured store, 0 when none runs (-1 when
// one runs but its pid is unknown).
int RunningProgram();

// The application folder of the ftpcourier beside this program (ends in '/'): this
// program's folder where it is writable and holds FTPmdb.Data, else the user's data
// folder. The default of every command's DIR. Creates nothing.
std::string DefaultAppFolder();
// The queue database of application folder DIR (a '/' is added when missing).
std::string QueueFileIn(const std::string& dir);

// True for a key that holds a password ("Password" in any letter case).
bool IsPasswordKey(std::string_view key);
// What is printed in place of a password.
inline constexpr std::string_view kMaskedPassword = "********";

}  // namespace ctl
