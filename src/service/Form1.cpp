// placeholder: window construction, layout, progress display, close request
#include "service/Form1.h"
#include "ftp/cFTP.h"
#include <QCloseEvent>
Form1::Form1(QWidget* parent) : QWidget(parent) {}
Form1::~Form1() = default;
void Form1::mFTP_FileTransferProgress(int32_t&, int32_t&) {}
QString Form1::Str(int) const { return {}; }
void Form1::closeEvent(QCloseEvent* e) { QWidget::closeEvent(e); }
void Form1::changeEvent(QEvent* e) { QWidget::changeEvent(e); }
void Form1::SetProgressRange(float a, float b) { pbMin = a; pbMax = b; }
void Form1::SetProgressValue(float v) { pbValue = v; }
