#pragma once
// What start-up gives the core, without binding ports or adding a tray icon: a fresh
// temporary application folder with its queue database and a log folder that logs, a
// private settings store (XDG_CONFIG_HOME), the English strings, the queue opened and a
// session wired to the core (passive, binary, yielding to the event loop). No view: the
// core reports to the empty StatusView. Used by the core's tests and the service
// benchmarks. Needs a QCoreApplication.
#include <memory>
#include <string>
#include <vector>

#include "courier/BillingImport.h"
#include "courier/ConnectionManager.h"
#include "courier/Courier.h"
#include "courier/FlagPoll.h"
#include "courier/RunContext.h"
#include "courier/Status.h"
#include "courier/UploadCycle.h"
#include "support/AppFolder.h"

namespace couriertest {

// A view that keeps the state and status lines and link states in the order they came.
struct RecordingView : courier::StatusView {
    std::vector<QString> stateLines, statusLines;
    std::vector<courier::LinkState> links;
    void stateLineChanged(const QString& text) override { stateLines.push_back(text); }
    void statusLineChanged(const QString& text) override { statusLines.push_back(text); }
    void linkChanged(courier::LinkState link) override { links.push_back(link); }
};

class CourierSandbox {
  public:
    CourierSandbox();   // throws when the folder cannot be prepared
    ~CourierSandbox();  // closes the session and the queue, removes the folder
    CourierSandbox(const CourierSandbox&) = delete;
    CourierSandbox& operator=(const CourierSandbox&) = delete;

    // Sets what start-up reads for the connection manager (server, login and port), in the
    // run and in the store (where a start-over reads them again).
    void UseServer(const std::string& host, const std::string& user, const std::string& password,
                   int port);

    testsupport::AppFolder folder{"courier"};                                // removed last
    const std::string tempDir = folder.tempDir(), appDir = folder.appDir();  // appDir ends in '/'
    const std::string localDir = tempDir + "/local/";
    RecordingView view;
    std::unique_ptr<courier::Courier> courier;
};

}  // namespace couriertest
