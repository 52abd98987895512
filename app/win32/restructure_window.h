// The utility's only window in plain Win32, for the Windows build: five status lines (STATIC),
// "Start Restructure" and "Exit" (BUTTON), and a short note (read-only EDIT). Same geometry,
// texts, fonts, colours and tab order as the Qt window; the conversion itself is the
// toolkit-free run of app/conversion.h.
#pragma once
#include <windows.h>

#include <string_view>

#include "app/conversion.h"

class TRestructure : public app::ConversionView {
public:
    // Creates the window and its controls (hidden); false when Windows refused one of them.
    bool Create(HINSTANCE instance);
    ~TRestructure() override;

    HWND Window = nullptr;
    // In the order the window declares them (which is also their tab order).
    HWND Button1 = nullptr;
    HWND Label1 = nullptr;
    HWND Label2 = nullptr;
    HWND Label3 = nullptr;
    HWND Label4 = nullptr;
    HWND Label5 = nullptr;
    HWND Button2 = nullptr;
    HWND Memo1 = nullptr;

    // "Start Restructure": runs the whole conversion on this thread. Clicks and keys that
    // arrive while it runs are dropped, not run again afterwards.
    void Button1Click();
    // "Exit": ends the message loop; no engine call.
    void Button2Click();

    void SetLabel(int number, std::string_view text) override;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND MakeControl(const char* kind, const char* text, DWORD style, int left, int top, int width, int height,
                     int id, HFONT font);

    HFONT windowFont_ = nullptr;
    HFONT memoFont_ = nullptr;
    bool running_ = false;
};
