#include <QApplication>

#include "service/Form1.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Form1 form;
    form.Form_Load();
    return app.exec();
}
