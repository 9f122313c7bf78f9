#include "desktop/WindowSystem.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "courier/Strings.h"

void processPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void ShowMessageBox(const QString& text) {
    QMessageBox box;
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

QIcon AppIcon() {
    RegisterCourierResources();
    return QIcon(QStringLiteral(":/ftpcourier/ftpcourier.png"));
}
