// The utility's only window: five status lines, "Start Restructure", "Exit", and a short note.
// Geometry is left, top, width, height in pixels at 96 dots per inch; the controls are placed
// absolutely, as drawn.
#pragma once
#include <QWidget>
#include <string_view>

#include "app/conversion.h"

class QLabel;
class QPushButton;
class QTextEdit;

class TRestructure : public QWidget, public app::ConversionView {
public:
    explicit TRestructure(QWidget* parent = nullptr);

    // In the order the window declares them.
    QPushButton* Button1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QPushButton* Button2;
    QTextEdit* Memo1;

    // "Start Restructure": runs the whole conversion on this thread. The labels it sets are
    // painted together once the handler returns; nothing forces a repaint meanwhile. Clicks
    // queued while the run blocks the window are dropped.
    void Button1Click();
    // "Exit": ends the application's event loop; no engine call.
    void Button2Click();

    void SetLabel(int number, std::string_view text) override;
    // Measured in the label's font against the label's width.
    bool LineFits(int number, std::string_view text) const override;

private:
    bool running_ = false;
    QLabel* MakeLabel(const char* name, int top);
    void MakeMemo();
};
