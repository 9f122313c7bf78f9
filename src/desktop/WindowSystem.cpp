#include "desktop/WindowSystem.h"

#include <QCoreApplication>

#include "courier/Strings.h"

namespace desktop {

void processPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void PacedEvents::operator()() {
    if (--offersUntilCheck_ > 0) return;
    offersUntilCheck_ = checkEvery_;
    const auto now = std::chrono::steady_clock::now();
    if (lastRun_ && now - *lastRun_ < every_) return;
    processPendingEvents();
    // Timed from the end of the run: a long handler does not make the next one due at once.
    lastRun_ = std::chrono::steady_clock::now();
}

QIcon AppIcon() {
    courier::RegisterCourierResources();
    return QIcon(QStringLiteral(":/ftpcourier/ftpcourier.png"));
}

}  // namespace desktop
