#pragma once
// A settings store of the test's own: XDG_CONFIG_HOME pointed at a private folder,
// XDG_STATE_HOME (the activity log) at its "state" folder and XDG_DATA_HOME (an installed
// program's application folder) at its "data" folder.
#include <string>

namespace testsupport {

// Points XDG_CONFIG_HOME at FOLDER (created by the store's first write) while the object
// lives. The destructor points it at a folder that can never be made rather than back at
// the user's own: a write the process-wide store still holds is committed at exit, and
// must fail there instead of landing in the real store.
class ConfigHome {
  public:
    explicit ConfigHome(std::string folder);
    ~ConfigHome();
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;

    const std::string& folder() const { return folder_; }
    // The settings file the store uses there.
    std::string storeFile() const { return folder_ + "/ftpcourier/settings.db"; }
    // The activity log the program writes there.
    std::string activityLog() const { return folder_ + "/state/ftpcourier/activity.log"; }
    // The application folder of a program without a queue beside it (ends in '/').
    std::string userAppFolder() const { return folder_ + "/data/ftpcourier/"; }

  private:
    std::string folder_;
};

}  // namespace testsupport
