// The utility's only window in plain Win32, for the Windows build: five status lines (STATIC),
// "Start Restructure" and "Exit" (BUTTON), and a short note (read-only EDIT). Same geometry,
// texts, fonts, colours and tab order as the Qt window; the conversion itself is the
// toolkit-free run of app/conversion.h. The geometry is that of 96 DPI: at any other DPI the
// client area, every control and both fonts are scaled by DPI / 96 (the manifest makes the
// program per-monitor DPI aware, so Windows leaves the scaling to it).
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

    // The UTF-8 text goes to the label through the wide call, so any folder name shows.
    void SetLabel(int number, std::string_view text) override;
    // At most 127 bytes, and as wide as the label at most in the window's font.
    bool LineFits(int number, std::string_view text) const override;

    // The DPI the window is laid out for (96 until Create has run).
    UINT Dpi() const { return dpi_; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND MakeControl(const char* kind, const char* text, DWORD style, int id);
    // Sizes the client area, places every control and makes both fonts for `dpi`; the window
    // keeps its screen position. False when Windows refused a font.
    bool LayOut(UINT dpi);

    UINT dpi_ = 96;
    HFONT windowFont_ = nullptr;
    HFONT memoFont_ = nullptr;
    bool running_ = false;
};
