// The one-instance lock beside the settings store, held by another process (a child that
// takes it and waits), and the core-dump setting read back in a child process.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/CoreDumps.h"
#include "store/InstanceLock.h"
#include "support/TempDir.h"

namespace {

// Runs BODY in a child process; its return value is the child's exit status.
template <typename Body>
int InChild(Body&& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderPerStoreAndTheOthersLearnItsPid) {
    testsupport::TempDir dir;
    const std::string store = dir / "config/ftpcourier/settings.db";
    EXPECT_EQ(store::InstanceLock::RunningInstance(store), 0);  // nothing yet, and nothing created
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));

    // A child holds the lock until the pipe tells it to let go.
    int release[2], ready[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        store::InstanceLock lock(store);
        const char ok = lock.acquire() ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
        char c;
        n = read(release[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    store::InstanceLock second(store);
    EXPECT_FALSE(second.acquire());
    EXPECT_EQ(second.holder(), holder);
    EXPECT_EQ(store::InstanceLock::RunningInstance(store), holder);
    struct stat st {};
    ASSERT_EQ(stat(second.path().c_str(), &st), 0);
    EXPECT_EQ(second.path(), dir / "config/ftpcourier/ftpcourier.lock");
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "config/ftpcourier").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The holder ends (however it ends, the kernel releases the lock): the next one gets it.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(store::InstanceLock::RunningInstance(store), 0);
    EXPECT_TRUE(second.acquire());
    EXPECT_EQ(second.holder(), getpid());
    // Held in this process: another descriptor of ours does not see itself as running
    // elsewhere, but a child does.
    EXPECT_EQ(
        InChild([&] { return store::InstanceLock::RunningInstance(store) == getppid() ? 0 : 1; }),
        0);
    for (int fd : {release[0], release[1], ready[0], ready[1]}) close(fd);
}

TEST(CoreDumps, OffAfterTheCallReadBackFromTheKernel) {
    const int status = InChild([] {
        if (!store::DisableCoreDumps()) return 1;
        rlimit core{};
        if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
            return 2;
        }
        if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
