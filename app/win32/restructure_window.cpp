// Window layout at 96 DPI (left, top, width, height; texts exact), scaled by DPI / 96 with
// MulDiv rounding at any other DPI, fonts included; the window's screen position is not scaled:
//   window   205, 126; client area 449 x 215; caption "Platewyn USDA Nutritional Database
//            Restructure Utility"; button-face colour; "MS Sans Serif" 11 px (8 point)
//   Label1..Label5  0, 4 + 15 * (n - 1), 433, 13  empty, centred (SS_CENTER), fixed size
//   Memo1    4, 88, 425, 53      three centred lines; read-only, no border, button-face
//            colour; "Arial" 12 px (9 point); tab order 2
//   Button1  4, 152, 109, 25     "Start Restructure"; tab order 0
//   Button2  356, 156, 75, 25    "Exit"; tab order 1
// Controls are created in declaration order, which Windows takes as the tab order (the labels
// take no focus); the message loop passes keys through IsDialogMessage so Tab moves focus.
#include "app/win32/restructure_window.h"

#include <array>
#include <cwchar>

namespace {

constexpr const char* WindowClassName = "TRestructure";
constexpr const char* Caption = "Platewyn USDA Nutritional Database Restructure Utility";
constexpr const char* MemoText =
    "This utility will convert the pre-6.0 nutritional database to the 6.0 format\r\n"
    "which includes space for costing data.\r\n"
    "!!!!!  Before running this utility, copy your old USDA.* files to USDA6.*  !!!!!";
constexpr DWORD WindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int WindowLeft = 205;
constexpr int WindowTop = 126;
constexpr int ClientWidth = 449;
constexpr int ClientHeight = 215;
constexpr int WindowFontHeight = 11;  // "MS Sans Serif", 8 point
constexpr int MemoFontHeight = 12;    // "Arial", 9 point
constexpr UINT BaseDpi = 96;          // the DPI of the geometry above and below
constexpr int Button1Id = 1;
constexpr int Button2Id = 2;

// A control's place in its parent's client area at 96 DPI.
struct Box {
    int Left, Top, Width, Height;
};
constexpr Box Button1Box{4, 152, 109, 25};
constexpr Box Button2Box{356, 156, 75, 25};
constexpr Box Memo1Box{4, 88, 425, 53};
constexpr Box LabelBox(int number) { return {0, 4 + 15 * (number - 1), 433, 13}; }

// A status line (UTF-8, at most app::StatusLineMaxBytes bytes: longer is cut) as a terminated
// UTF-16 text; false for bytes that are not UTF-8.
bool WideLine(std::string_view text, wchar_t (&wide)[app::StatusLineMaxBytes + 1]) {
    const int size = static_cast<int>(text.size() < app::StatusLineMaxBytes ? text.size() : app::StatusLineMaxBytes);
    const int length = size == 0 ? 0
                                 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide,
                                                       static_cast<int>(app::StatusLineMaxBytes));
    if (size != 0 && length == 0) return false;
    wide[length] = L'\0';
    return true;
}

int Scaled(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), static_cast<int>(BaseDpi)); }

HFONT MakeFont(int pixelHeight, const char* face) {
    return CreateFontA(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, face);
}

// The per-monitor DPI calls of Windows 10 1607 and later, looked up at run time so that the
// program still starts on older Windows, where the screen's one DPI applies.
template <typename Function>
Function User32Function(const char* name) {
    HMODULE user32 = GetModuleHandleA("user32.dll");
    return user32 == nullptr ? nullptr : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

UINT DpiOf(HWND window) {
    using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32Function<GetDpiForWindowCall>("GetDpiForWindow");
    if (getDpiForWindow != nullptr) {
        const UINT dpi = getDpiForWindow(window);
        if (dpi != 0) return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : BaseDpi;
}

// The window's outer size for a client area of width x height at `dpi`.
SIZE FrameSize(int width, int height, UINT dpi) {
    using AdjustCall = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = User32Function<AdjustCall>("AdjustWindowRectExForDpi");
    RECT frame{0, 0, width, height};
    if (adjustForDpi == nullptr || !adjustForDpi(&frame, WindowStyle, FALSE, 0, dpi))
        AdjustWindowRectEx(&frame, WindowStyle, FALSE, 0);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

// Input posted to the window while the run held the thread: it would otherwise start the
// run again (a queued click on "Start Restructure") once the handler returns.
void DropQueuedInput() {
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
}

}  // namespace

bool TRestructure::Create(HINSTANCE instance) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1));  // the program's icon, when it has one
    windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = WindowClassName;
    if (RegisterClassA(&windowClass) == 0) return false;

    // Made at the 96-DPI size first: only the window tells the DPI of the monitor it is on.
    const SIZE frame = FrameSize(ClientWidth, ClientHeight, BaseDpi);
    Window = CreateWindowExA(0, WindowClassName, Caption, WindowStyle, WindowLeft, WindowTop, frame.cx, frame.cy,
                             nullptr, nullptr, instance, this);
    if (Window == nullptr) return false;

    const DWORD label = SS_CENTER | SS_NOPREFIX;
    Button1 = MakeControl("BUTTON", "Start Restructure", BS_PUSHBUTTON | WS_TABSTOP, Button1Id);
    Label1 = MakeControl("STATIC", "", label, 0);
    Label2 = MakeControl("STATIC", "", label, 0);
    Label3 = MakeControl("STATIC", "", label, 0);
    Label4 = MakeControl("STATIC", "", label, 0);
    Label5 = MakeControl("STATIC", "", label, 0);
    Button2 = MakeControl("BUTTON", "Exit", BS_PUSHBUTTON | WS_TABSTOP, Button2Id);
    Memo1 = MakeControl("EDIT", MemoText, ES_MULTILINE | ES_CENTER | ES_READONLY | WS_TABSTOP, 0);
    if (!(Button1 && Label1 && Label2 && Label3 && Label4 && Label5 && Button2 && Memo1)) return false;
    return LayOut(DpiOf(Window));
}

TRestructure::~TRestructure() {
    if (Window != nullptr) DestroyWindow(Window);
    if (windowFont_ != nullptr) DeleteObject(windowFont_);
    if (memoFont_ != nullptr) DeleteObject(memoFont_);
}

HWND TRestructure::MakeControl(const char* kind, const char* text, DWORD style, int id) {
    return CreateWindowExA(0, kind, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, Window,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(Window, GWLP_HINSTANCE)), nullptr);
}

bool TRestructure::LayOut(UINT dpi) {
    HFONT windowFont = MakeFont(Scaled(WindowFontHeight, dpi), "MS Sans Serif");
    HFONT memoFont = MakeFont(Scaled(MemoFontHeight, dpi), "Arial");
    if (windowFont == nullptr || memoFont == nullptr) {
        if (windowFont != nullptr) DeleteObject(windowFont);
        if (memoFont != nullptr) DeleteObject(memoFont);
        return false;
    }
    dpi_ = dpi;
    const int width = Scaled(ClientWidth, dpi), height = Scaled(ClientHeight, dpi);
    SIZE frame = FrameSize(width, height, dpi);
    SetWindowPos(Window, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Where the frame Windows draws differs from the one computed (another theme's borders),
    // the difference is made up once, so that the client area is exactly the scaled one.
    RECT client{};
    GetClientRect(Window, &client);
    if (client.right != width || client.bottom != height) {
        frame.cx += width - client.right;
        frame.cy += height - client.bottom;
        SetWindowPos(Window, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    struct Placement {
        HWND Control;
        Box At;
        HFONT Font;
    };
    const std::array<Placement, 8> placements{{{Button1, Button1Box, windowFont},
                                               {Label1, LabelBox(1), windowFont},
                                               {Label2, LabelBox(2), windowFont},
                                               {Label3, LabelBox(3), windowFont},
                                               {Label4, LabelBox(4), windowFont},
                                               {Label5, LabelBox(5), windowFont},
                                               {Button2, Button2Box, windowFont},
                                               {Memo1, Memo1Box, memoFont}}};
    SendMessageA(Window, WM_SETFONT, reinterpret_cast<WPARAM>(windowFont), FALSE);
    for (const Placement& p : placements) {
        SetWindowPos(p.Control, nullptr, Scaled(p.At.Left, dpi), Scaled(p.At.Top, dpi), Scaled(p.At.Width, dpi),
                     Scaled(p.At.Height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageA(p.Control, WM_SETFONT, reinterpret_cast<WPARAM>(p.Font), TRUE);
    }
    // The controls now use the new fonts: the old ones can go.
    if (windowFont_ != nullptr) DeleteObject(windowFont_);
    if (memoFont_ != nullptr) DeleteObject(memoFont_);
    windowFont_ = windowFont;
    memoFont_ = memoFont;
    return true;
}

void TRestructure::Button1Click() {
    if (running_) return;
    running_ = true;
    app::StartPressed(*this);
    DropQueuedInput();
    running_ = false;
}

void TRestructure::Button2Click() { PostQuitMessage(0); }

void TRestructure::SetLabel(int number, std::string_view text) {
    const HWND labels[] = {Label1, Label2, Label3, Label4, Label5};
    if (number < 1 || number > 5) return;
    wchar_t wide[app::StatusLineMaxBytes + 1];
    SetWindowTextW(labels[number - 1], WideLine(text, wide) ? wide : L"");
}

bool TRestructure::LineFits(int number, std::string_view text) const {
    const HWND labels[] = {Label1, Label2, Label3, Label4, Label5};
    if (!ConversionView::LineFits(number, text)) return false;
    if (number < 1 || number > 5 || labels[number - 1] == nullptr) return true;
    wchar_t wide[app::StatusLineMaxBytes + 1];
    if (!WideLine(text, wide)) return false;
    const HWND label = labels[number - 1];
    RECT box{};
    GetClientRect(label, &box);
    HDC dc = GetDC(label);
    if (dc == nullptr) return true;
    const HGDIOBJ previous = SelectObject(dc, windowFont_);
    SIZE extent{};
    const BOOL measured = GetTextExtentPoint32W(dc, wide, static_cast<int>(wcslen(wide)), &extent);
    SelectObject(dc, previous);
    ReleaseDC(label, dc);
    return !measured || extent.cx <= box.right - box.left;
}

LRESULT CALLBACK TRestructure::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TRestructure*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
        case WM_COMMAND:
            if (self != nullptr && HIWORD(wParam) == BN_CLICKED) {
                if (LOWORD(wParam) == Button1Id) self->Button1Click();
                if (LOWORD(wParam) == Button2Id) self->Button2Click();
                return 0;
            }
            break;
        case WM_DPICHANGED:
            // Moved to a monitor of another DPI (or its scale changed): laid out anew, at the
            // place Windows suggests, which keeps the window under the pointer.
            if (self != nullptr && self->Window == window) {
                const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
                SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                self->LayOut(LOWORD(wParam));
            }
            return 0;
        case WM_CTLCOLORSTATIC: {
            // Labels and the read-only note are drawn on the button face, as the window.
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        case WM_DESTROY:
            if (self != nullptr && self->Window == window) {
                self->Window = nullptr;
                PostQuitMessage(0);
            }
            return 0;
        default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}
