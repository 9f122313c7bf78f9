#pragma once
// A temporary application folder as start-up expects to find it.
#include <string>
#include <vector>

#include "base/Clock.h"
#include "support/ConfigHome.h"
#include "support/TempDir.h"

namespace testsupport {

// <temp>/app/ with an empty queue database (FTPmdb.Data) and a log folder that logs, and
// a private settings store in <temp>/config, for as long as the object lives. PREFIX
// names the temporary folder. Opens nothing and sets no application path: that is the
// fixture's. Throws when the folder cannot be prepared.
class AppFolder {
  public:
    explicit AppFolder(const std::string& prefix);

    const std::string& tempDir() const { return temp_.path(); }  // holds it all
    const std::string& appDir() const { return appDir_; }        // ends in '/'
    std::string queueFile() const { return appDir_ + "FTPmdb.Data"; }

    // Every line of the log file of DAY, without the line ends (empty when none).
    std::vector<std::string> LogLines(clk::TimePoint day) const;
    // Every line of every day's log file, the days in order: what a test logged, though its
    // clock crossed midnight on the way.
    std::vector<std::string> AllLogLines() const;

  private:
    TempDir temp_;  // first in, last out: removed after the store is pointed away
    std::string appDir_;
    ConfigHome config_;
};

}  // namespace testsupport
