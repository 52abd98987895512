// The conversion utility for Windows: one window, working on the usda6 table in the current
// folder. The program reads no command line.
#include <windows.h>
#include <commctrl.h>

#include "app/win32/restructure_window.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    // The manifest asks for Common Controls 6 (visual styles); its classes are registered here.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    TRestructure window;
    if (!window.Create(instance)) return 1;
    ShowWindow(window.Window, showCommand);
    SetFocus(window.Button1);
    MSG message;
    int result = 0;
    while (true) {
        BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) {
            result = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1) {
            result = 1;
            break;
        }
        // Tab and Shift+Tab move between the controls, Space and Enter press a button.
        if (window.Window != nullptr && IsDialogMessageA(window.Window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return result;
}
