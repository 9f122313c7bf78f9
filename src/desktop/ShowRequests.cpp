#include "desktop/ShowRequests.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace desktop {

namespace {

// A request is one short line; a client that sends more, or never ends its line, is
// dropped when this much has come or the time is up.
constexpr qint64 kMaxRequest = 64;
constexpr int kRequestTimeoutMs = 2000;

}  // namespace

bool ShowRequestListener::listen(const std::string& socketPath, std::function<void()> show) {
    show_ = std::move(show);
    server_ = new QLocalServer(this);
    // The folder is the store's, 0700: only the user reaches the socket.
    const QString path = QString::fromStdString(socketPath);
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        error_ = "cannot listen at " + socketPath + ": " + server_->errorString().toStdString();
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            // Cancelled with the client: a client that says nothing is not kept.
            QTimer::singleShot(kRequestTimeoutMs, client, [client] {
                client->abort();
                client->deleteLater();
            });
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > kMaxRequest) {
                        client->abort();
                        client->deleteLater();
                    }
                    return;
                }
                const QByteArray line = client->readLine(kMaxRequest).trimmed();
                if (line == "show") {
                    if (show_) show_();
                    client->write("shown\n");
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
    return true;
}

}  // namespace desktop
