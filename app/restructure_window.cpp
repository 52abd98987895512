// Window layout (left, top, width, height; texts exact):
//   window   205, 126, 449, 215  caption "Platewyn USDA Nutritional Database Restructure
//                                Utility"; button-face colour; sans-serif 11 px (8 point)
//   Label1..Label5  0, 4 + 15 * (n - 1), 433, 13  empty, centred, fixed size
//   Memo1    4, 88, 425, 53      three centred lines; read-only, no border, button-face
//                                colour; sans-serif 12 px (9 point); tab order 2
//   Button1  4, 152, 109, 25     "Start Restructure"; tab order 0
//   Button2  356, 156, 75, 25    "Exit"; tab order 1
// Fonts: the window's "MS Sans Serif" and the note's "Arial" are both drawn with Liberation
// Sans (metric-compatible with Arial), or the nearest installed sans-serif.
// The window geometry is its client area at 205, 126 on the screen; the window manager adds
// its frame around it.
#include "app/restructure_window.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>

namespace {

constexpr int WindowFontPixels = 11;
constexpr int MemoFontPixels = 12;

QFont SansFont(int pixelSize) {
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TRestructure::TRestructure(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Restructure"));
    setWindowTitle(QStringLiteral("Platewyn USDA Nutritional Database Restructure Utility"));
    move(205, 126);
    resize(449, 215);
    setFont(SansFont(WindowFontPixels));
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    Button1 = new QPushButton(QStringLiteral("Start Restructure"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(4, 152, 109, 25);
    Label1 = MakeLabel("Label1", 4);
    Label2 = MakeLabel("Label2", 19);
    Label3 = MakeLabel("Label3", 34);
    Label4 = MakeLabel("Label4", 49);
    Label5 = MakeLabel("Label5", 64);
    Button2 = new QPushButton(QStringLiteral("Exit"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(356, 156, 75, 25);
    MakeMemo();

    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Memo1);

    connect(Button1, &QPushButton::clicked, this, &TRestructure::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TRestructure::Button2Click);
}

QLabel* TRestructure::MakeLabel(const char* name, int top) {
    auto* label = new QLabel(this);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(0, top, 433, 13);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

void TRestructure::MakeMemo() {
    Memo1 = new QTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(4, 88, 425, 53);
    Memo1->setFont(SansFont(MemoFontPixels));
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    Memo1->setFocusPolicy(Qt::StrongFocus);
    QPalette face = Memo1->palette();
    face.setColor(QPalette::Base, face.color(QPalette::Button));
    Memo1->setPalette(face);
    Memo1->document()->setDocumentMargin(2);
    Memo1->setPlainText(QStringLiteral(
        "This utility will convert the pre-6.0 nutritional database to the 6.0 format\n"
        "which includes space for costing data.\n"
        "!!!!!  Before running this utility, copy your old USDA.* files to USDA6.*  !!!!!"));
    QTextCursor all(Memo1->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    Memo1->setReadOnly(true);
}

// The run blocks the window, so clicks (and key presses) made meanwhile wait in the queue.
// They are delivered, after the run, to a disabled button and so dropped: a double-click
// starts one run, not two. A re-entered handler (an event loop inside a run) does nothing.
void TRestructure::Button1Click() {
    if (running_) return;
    running_ = true;
    Button1->setEnabled(false);
    app::StartPressed(*this);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    Button1->setEnabled(true);
    running_ = false;
}

void TRestructure::Button2Click() { QCoreApplication::quit(); }

void TRestructure::SetLabel(int number, std::string_view text) {
    QLabel* const labels[] = {Label1, Label2, Label3, Label4, Label5};
    if (number < 1 || number > 5) return;
    labels[number - 1]->setText(FromUtf8(text));
}

bool TRestructure::LineFits(int number, std::string_view text) const {
    const QLabel* const labels[] = {Label1, Label2, Label3, Label4, Label5};
    if (!ConversionView::LineFits(number, text)) return false;
    if (number < 1 || number > 5) return true;
    const QLabel* label = labels[number - 1];
    return QFontMetrics(label->font()).horizontalAdvance(FromUtf8(text)) <= label->contentsRect().width();
}
