#pragma once
// The running program's end of a second start: a local socket per settings store
// (InstanceLock::SocketPath). A second instance connects, sends "show", and the window is
// brought to the front before the answer "shown" goes back.
#include <QObject>
#include <functional>
#include <string>

class QLocalServer;

namespace desktop {

class ShowRequestListener : public QObject {
  public:
    // Listens at SOCKETPATH; a socket file left there by a program that died is replaced
    // (the caller holds the instance lock, so nobody else listens there). SHOW runs on
    // the GUI thread for every request. False, with error() saying why, when it cannot
    // listen: the program runs on, and a second start only says that it leaves.
    bool listen(const std::string& socketPath, std::function<void()> show);
    const std::string& error() const { return error_; }

  private:
    QLocalServer* server_ = nullptr;  // a child of this object
    std::function<void()> show_;
    std::string error_;
};

}  // namespace desktop
