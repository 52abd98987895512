// window_layout_check DPI: creates the restructure window on the display it runs on and reads
// every rectangle back from Windows: the window must be laid out for DPI (which tells that the
// manifest made the program DPI aware and the display is at DPI), its client area and each
// control's rectangle in the client area must be the 96-DPI layout scaled by DPI / 96 (MulDiv),
// both fonts scaled alike, and the window at its place on the screen. Then a WM_DPICHANGED to
// another DPI (as when the window moves to another monitor) must lay it out again for that
// one. Between the two, "Start Restructure" in an empty folder of 200 characters must name it in
// line 3, shortened to fit. Prints what differs; exit status 0 when nothing does.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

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

// "Start Restructure" in an empty folder of 200 characters under %TEMP% (its last part beyond
// any code page): line 3 must name the folder shortened in its middle so that it fits the label
// (both ends shown, at most 127 bytes, no wider than the label in its font), and the press must
// leave the folder empty.
void CheckLongFolderLine(TRestructure& window, int dpi) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring folder(temp, tempLength);
    if (tempLength == 0 || folder.size() > 150) {
        Expect(false, "the temporary folder's length", dpi, static_cast<long>(folder.size()), 150);
        return;
    }
    if (folder.back() != L'\\') folder += L'\\';
    folder += L"Zo\u00eb \u98df\u54c1 ";
    folder.append(200 - folder.size(), L'x');
    wchar_t previous[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, previous);
    if (!CreateDirectoryW(folder.c_str(), nullptr) || !SetCurrentDirectoryW(folder.c_str())) {
        Expect(false, "making the 200-character folder", dpi, static_cast<long>(GetLastError()), 0);
        RemoveDirectoryW(folder.c_str());
        return;
    }
    window.Button1Click();
    wchar_t text[512] = {};
    GetWindowTextW(window.Label3, text, 512);
    const std::wstring line = text;
    const std::wstring start = L"No usda6.RWZ to convert in " + folder.substr(0, 8);
    const std::wstring end = L"xxxx: nothing was changed";
    Expect(line.compare(0, start.size(), start) == 0, "line 3 starting with the folder's start (1 = no)", dpi, 1, 0);
    Expect(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0,
           "line 3 ending with the folder's end (1 = no)", dpi, 1, 0);
    Expect(line.find(L"...") != std::wstring::npos, "an ellipsis in line 3 (1 = none)", dpi, 1, 0);
    const int utf8 = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0,
                                         nullptr, nullptr);
    Expect(utf8 <= 127, "line 3's size in UTF-8 bytes", dpi, utf8, 127);
    RECT box{};
    GetClientRect(window.Label3, &box);
    HDC dc = GetDC(window.Label3);
    const HGDIOBJ before = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(window.Label3, WM_GETFONT, 0, 0)));
    SIZE extent{};
    GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &extent);
    SelectObject(dc, before);
    ReleaseDC(window.Label3, dc);
    Expect(extent.cx <= box.right - box.left, "line 3's width in its font", dpi, extent.cx, box.right - box.left);
    int entries = 0;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) ++entries;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    Expect(entries == 0, "files the press left in the empty folder", dpi, entries, 0);
    SetCurrentDirectoryW(previous);
    RemoveDirectoryW(folder.c_str());
    if (failures == 0) std::printf("line 3 in a 200-character folder: %ls\n", line.c_str());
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
    CheckLongFolderLine(window, dpi);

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
