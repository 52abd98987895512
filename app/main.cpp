// The conversion utility: one window, working on the usda6 table in the current folder.
// The program reads no command line; Qt is given the program name only.
#include <QApplication>

#include "app/restructure_window.h"

int main(int, char**) {
    static char programName[] = "restructure";
    static char* qtArguments[] = {programName, nullptr};
    int qtArgumentCount = 1;
    QApplication application(qtArgumentCount, qtArguments);
    TRestructure window;
    window.show();
    return application.exec();
}
