// Shows the window in the current folder, presses "Start Restructure" once, and saves what the
// window then shows as a PNG. Used to make the picture in the documentation:
//   cd <folder with usda6> && window_screenshot OUTPUT.png
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "app/restructure_window.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshot OUTPUT.png  (run in the folder holding usda6)\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    int qtArgumentCount = 1;
    QApplication application(qtArgumentCount, argv);
    TRestructure window;
    window.show();
    bool saved = false;
    QTimer::singleShot(300, &window, [&] {
        window.Button1->click();
        QTimer::singleShot(300, &window, [&] {
            saved = window.grab().save(output, "PNG");
            QCoreApplication::quit();
        });
    });
    application.exec();
    if (!saved) std::fprintf(stderr, "window_screenshot: could not save %s\n", argv[1]);
    return saved ? 0 : 1;
}
