// window_layout_check DPI: creates the restructure window on the display it runs on and reads
// every rectangle back from Windows: the window must be laid out for DPI (which tells that the
// manifest made the program DPI aware and the display is at DPI), its client area and each
// control's rectangle in the client area must be the 96-DPI layout scaled by DPI / 96 (MulDiv),
// both fonts scaled alike, and the window at its place on the screen. Then a WM_DPICHANGED to
// another DPI (as when the window moves to another monitor) must lay it out again for that
// one. Prints what differs; exit status 0 when nothing does.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>

#include "app/win32/restructure_window.h"

namespace {

// The layout at 96 DPI, as the window's description gives it.
struct Expected {
    const char* Name;
    HWND TRestructure::*Control;
    RECT At;  // left, top, width, height
    int FontHeight;
};
const Expected Controls[] = {
    {"Button1", &TRestructure::Button1, {4, 152, 109, 25}, 11}, {"Label1", &TRestructure::Label1, {0, 4, 433, 13}, 11},
    {"Label2", &TRestructure::Label2, {0, 19, 433, 13}, 11},    {"Label3", &TRestructure::Label3, {0, 34, 433, 13}, 11},
    {"Label4", &TRestructure::Label4, {0, 49, 433, 13}, 11},    {"Label5", &TRestructure::Label5, {0, 64, 433, 13}, 11},
    {"Button2", &TRestructure::Button2, {356, 156, 75, 25}, 11}, {"Memo1", &TRestructure::Memo1, {4, 88, 425, 53}, 12},
};
constexpr int WindowLeft = 205, WindowTop = 126, ClientWidth = 449, ClientHeight = 215;

int failures = 0;

void Expect(bool holds, const char* what, int dpi, long got, long want) {
    if (holds) return;
    ++failures;
    std::printf("FAIL at %d DPI: %s is %ld, not %ld\n", dpi, what, got, want);
}

int At(int length, int dpi) { return MulDiv(length, dpi, 96); }

void ExpectNumber(const char* control, const char* field, int dpi, long got, long want) {
    char what[64];
    std::snprintf(what, sizeof what, "%s %s", control, field);
    Expect(got == want, what, dpi, got, want);
}

// Every rectangle and font of the window against the 96-DPI layout scaled to dpi.
void CheckLayout(TRestructure& window, int dpi) {
    RECT frame{}, client{};
    GetWindowRect(window.Window, &frame);
    GetClientRect(window.Window, &client);
    ExpectNumber("window", "left", dpi, frame.left, WindowLeft);
    ExpectNumber("window", "top", dpi, frame.top, WindowTop);
    ExpectNumber("client area", "width", dpi, client.right - client.left, At(ClientWidth, dpi));
    ExpectNumber("client area", "height", dpi, client.bottom - client.top, At(ClientHeight, dpi));
    for (const Expected& e : Controls) {
        HWND control = window.*e.Control;
        RECT box{};
        GetWindowRect(control, &box);
        MapWindowPoints(nullptr, window.Window, reinterpret_cast<POINT*>(&box), 2);
        ExpectNumber(e.Name, "left", dpi, box.left, At(e.At.left, dpi));
        ExpectNumber(e.Name, "top", dpi, box.top, At(e.At.top, dpi));
        ExpectNumber(e.Name, "width", dpi, box.right - box.left, At(e.At.right, dpi));
        ExpectNumber(e.Name, "height", dpi, box.bottom - box.top, At(e.At.bottom, dpi));
        LOGFONTA font{};
        const HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0));
        if (handle == nullptr || GetObjectA(handle, sizeof font, &font) == 0) {
            ExpectNumber(e.Name, "font", dpi, 0, 1);
            continue;
        }
        ExpectNumber(e.Name, "font height", dpi, font.lfHeight, -At(e.FontHeight, dpi));
    }
}

void Pump() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::printf("usage: window_layout_check DPI\n");
        return 2;
    }
    const int dpi = std::atoi(argv[1]);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    TRestructure window;
    if (!window.Create(GetModuleHandleA(nullptr))) {
        std::printf("FAIL: the window was not created\n");
        return 1;
    }
    ShowWindow(window.Window, SW_SHOWNORMAL);
    Pump();
    Expect(GetDpiForWindow(window.Window) == static_cast<UINT>(dpi), "the window's DPI", dpi,
           static_cast<long>(GetDpiForWindow(window.Window)), dpi);
    Expect(window.Dpi() == static_cast<UINT>(dpi), "the DPI laid out for", dpi, static_cast<long>(window.Dpi()), dpi);
    CheckLayout(window, dpi);

    // Moved to a monitor of another DPI: Windows suggests the place, the window lays out again.
    const int other = dpi == 144 ? 96 : 144;
    RECT suggested{};
    GetWindowRect(window.Window, &suggested);
    SendMessageA(window.Window, WM_DPICHANGED, MAKEWPARAM(other, other), reinterpret_cast<LPARAM>(&suggested));
    Pump();
    CheckLayout(window, other);

    if (failures == 0) std::printf("layout at %d DPI and after a change to %d DPI as specified\n", dpi, other);
    return failures == 0 ? 0 : 1;
}
