#pragma once
// What start-up gives a Form1, without binding ports or adding a tray icon: a fresh
// temporary application folder with its queue database and a log folder that logs, a
// private settings store (XDG_CONFIG_HOME), the English strings, and a session object
// wired to the window (passive, binary, yielding to the event loop). Used by the service
// tests and the service benchmarks. Needs a QApplication.
#include <memory>
#include <string>

#include "support/AppFolder.h"

class Form1;

namespace mainjob {

class ServiceSandbox {
  public:
    ServiceSandbox();   // throws std::runtime_error when the folder cannot be prepared
    ~ServiceSandbox();  // closes the session and the queue, removes the folder
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    // Sets what start-up reads for the connection manager: server, login and port.
    void UseServer(const std::string& host, const std::string& user, const std::string& password,
                   int port);

    testsupport::AppFolder folder{"mainjob"};                                // removed last
    const std::string tempDir = folder.tempDir(), appDir = folder.appDir();  // appDir ends in '/'
    const std::string localDir = tempDir + "/local/";
    std::unique_ptr<Form1> form;
};

}  // namespace mainjob
