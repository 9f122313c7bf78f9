// The files the store's parts create hold recording paths, names and the login: 0600 in
// folders of 0700, whatever the umask of the process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "store/ActivityLog.h"
#include "store/InstanceLock.h"
#include "store/Log.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

// The process umask for a scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t before_;
};

// The permission bits of PATH, or -1 when nothing is there.
int ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(FileModes, PrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        const testsupport::TempDir dir("modes");
        const ScopedUmask umask(mask);

        // The queue as ftpcourier-ctl queue init makes it, then used by the program: its
        // write-ahead log and shared-memory file appear with the first write.
        const std::string queueFile = dir / "FTPmdb.Data";
        store::QueueDb::create(queueFile);
        // Private from the start, not only once a program opens it: a queue made and not
        // yet used is readable by nobody else either.
        EXPECT_EQ(ModeOf(queueFile), 0600) << "as created";
        {
            store::QueueDb queue(queueFile);
            queue.append({"/rec/a.wav", "a.wav"});
            for (const char* suffix : {"", "-wal", "-shm"}) {
                EXPECT_EQ(ModeOf(queueFile + suffix), 0600) << suffix;
            }
        }

        // The diagnostic log, switched on by the operator's file in log/.
        std::filesystem::create_directories(dir / "log");
        testsupport::WriteFileBytes(dir / "log/on", "");
        store::SetLogAppFolder(dir.path() + "/");
        store::WriteLog("a line");
        store::SetLogAppFolder({});
        bool logged = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "log")) {
            if (entry.path().filename() == "on") continue;
            logged = true;
            EXPECT_EQ(ModeOf(entry.path()), 0600) << entry.path();
        }
        EXPECT_TRUE(logged);

        // The activity log, with the folders it makes.
        store::ActivityLog activity(dir / "state/ftpcourier/activity.log",
                                    store::ActivityLog::kDefaultMaxBytes, false);
        activity.write("an event");
        EXPECT_EQ(ModeOf(dir / "state"), 0700);
        EXPECT_EQ(ModeOf(dir / "state/ftpcourier"), 0700);
        EXPECT_EQ(ModeOf(dir / "state/ftpcourier/activity.log"), 0600);

        // The settings store, its journals and the instance lock beside it.
        const std::string store = dir / "config/ftpcourier/settings.db";
        {
            store::SettingsStore settings(store);
            settings.WriteSetting("A", "S", "K", "V");
            settings.Flush();
            EXPECT_EQ(ModeOf(dir / "config"), 0700);
            EXPECT_EQ(ModeOf(dir / "config/ftpcourier"), 0700);
            for (const char* suffix : {"", "-wal", "-shm"}) {
                EXPECT_EQ(ModeOf(store + suffix), 0600) << suffix;
            }
        }
        store::InstanceLock lock(store);
        ASSERT_TRUE(lock.acquire());
        EXPECT_EQ(ModeOf(dir / "config/ftpcourier/ftpcourier.lock"), 0600);
    }
}

// A queue made by another program under a loose umask is made private when it is opened,
// with the journal files a crash left; a file of another owner is not touched.
TEST(FileModes, OpeningTheQueueMakesItAndItsJournalsPrivate) {
    const testsupport::TempDir dir("modes");
    const std::string queueFile = dir / "FTPmdb.Data";
    store::QueueDb::create(queueFile);
    ASSERT_EQ(::chmod(queueFile.c_str(), 0644), 0);
    testsupport::WriteFileBytes(queueFile + "-journal", "");
    ASSERT_EQ(::chmod((queueFile + "-journal").c_str(), 0666), 0);
    const store::QueueDb queue(queueFile);
    EXPECT_EQ(ModeOf(queueFile), 0600);
    EXPECT_EQ(ModeOf(queueFile + "-journal"), 0600);
}

}  // namespace
