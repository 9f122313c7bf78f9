#pragma once
// The billing import: every 5 s the lines "local path,remote name" of CallBill.txt in the
// application folder become queue rows. The file is claimed (renamed) before it is read,
// so lines the companion writes during a pass land in a new CallBill.txt instead of being
// deleted unread.
#include <QTimer>

struct RunContext;

class BillingImport {
  public:
    // CONTEXT is the run's, owned by Courier.
    explicit BillingImport(RunContext& context);

    // One pass: imports what an interrupted pass left, then the billing file, and deletes
    // each once its rows are on disk. Blocks for the file and the queue (a commit a row).
    // Trapped: logged under "TimerFile".
    void tick();

    QTimer& timer() { return timer_; }

  private:
    RunContext& context_;
    QTimer timer_;
};
