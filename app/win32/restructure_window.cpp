// Window layout (left, top, width, height; texts exact):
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

namespace {

constexpr const char* WindowClassName = "TRestructure";
constexpr const char* Caption = "Platewyn USDA Nutritional Database Restructure Utility";
constexpr const char* MemoText =
    "This utility will convert the pre-6.0 nutritional database to the 6.0 format\r\n"
    "which includes space for costing data.\r\n"
    "!!!!!  Before running this utility, copy your old USDA.* files to USDA6.*  !!!!!";
constexpr DWORD WindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int ClientWidth = 449;
constexpr int ClientHeight = 215;
constexpr int Button1Id = 1;
constexpr int Button2Id = 2;

HFONT MakeFont(int pixelHeight, const char* face) {
    return CreateFontA(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, face);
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
    windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = WindowClassName;
    if (RegisterClassA(&windowClass) == 0) return false;

    RECT frame{0, 0, ClientWidth, ClientHeight};
    AdjustWindowRectEx(&frame, WindowStyle, FALSE, 0);
    Window = CreateWindowExA(0, WindowClassName, Caption, WindowStyle, 205, 126, frame.right - frame.left,
                             frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (Window == nullptr) return false;
    windowFont_ = MakeFont(11, "MS Sans Serif");
    memoFont_ = MakeFont(12, "Arial");
    SendMessageA(Window, WM_SETFONT, reinterpret_cast<WPARAM>(windowFont_), FALSE);

    const DWORD label = SS_CENTER | SS_NOPREFIX;
    Button1 = MakeControl("BUTTON", "Start Restructure", BS_PUSHBUTTON | WS_TABSTOP, 4, 152, 109, 25, Button1Id,
                          windowFont_);
    Label1 = MakeControl("STATIC", "", label, 0, 4, 433, 13, 0, windowFont_);
    Label2 = MakeControl("STATIC", "", label, 0, 19, 433, 13, 0, windowFont_);
    Label3 = MakeControl("STATIC", "", label, 0, 34, 433, 13, 0, windowFont_);
    Label4 = MakeControl("STATIC", "", label, 0, 49, 433, 13, 0, windowFont_);
    Label5 = MakeControl("STATIC", "", label, 0, 64, 433, 13, 0, windowFont_);
    Button2 = MakeControl("BUTTON", "Exit", BS_PUSHBUTTON | WS_TABSTOP, 356, 156, 75, 25, Button2Id, windowFont_);
    Memo1 = MakeControl("EDIT", MemoText, ES_MULTILINE | ES_CENTER | ES_READONLY | WS_TABSTOP, 4, 88, 425, 53, 0,
                        memoFont_);
    return Button1 && Label1 && Label2 && Label3 && Label4 && Label5 && Button2 && Memo1;
}

TRestructure::~TRestructure() {
    if (Window != nullptr) DestroyWindow(Window);
    if (windowFont_ != nullptr) DeleteObject(windowFont_);
    if (memoFont_ != nullptr) DeleteObject(memoFont_);
}

HWND TRestructure::MakeControl(const char* kind, const char* text, DWORD style, int left, int top, int width,
                               int height, int id, HFONT font) {
    HWND control = CreateWindowExA(0, kind, text, WS_CHILD | WS_VISIBLE | style, left, top, width, height, Window,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(Window, GWLP_HINSTANCE)), nullptr);
    if (control != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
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
    // Status texts are short; a label takes a terminated copy.
    char terminated[128];
    size_t size = text.size() < sizeof terminated - 1 ? text.size() : sizeof terminated - 1;
    text.copy(terminated, size);
    terminated[size] = '\0';
    SetWindowTextA(labels[number - 1], terminated);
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
