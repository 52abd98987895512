// The window, headless: controls, texts, geometry, fonts, colours and tab order as drawn; a
// click on "Start Restructure" in a prepared folder; "Exit" ending the event loop.
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/restructure_window.h"
#include "engine/engine.h"
#include "tools/sample_data.h"

namespace {

// The numbers run up from 20001, so a count of 3 gives 20001, 20002 and 20003. No two foods share
// a number, and a table's only duplicates are those asked for through the Duplicates option.
std::vector<sample::Food> NumberedFoods(size_t count) {
    std::vector<sample::Food> foods;
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(20001 + i);
        foods.push_back({n, "FOOD " + n, "Food " + n});
    }
    return foods;
}

// Widgets that Tab reaches, in the order it reaches them, starting from `first`.
QList<QWidget*> TabChain(QWidget* first) {
    // Qt's focus chain is a ring through the widgets of the window, including ones that Tab passes
    // over, such as labels. The filter therefore keeps enabled widgets that accept Tab focus, and
    // the walk ends when it is back at `first`. The limit of 20 kept widgets ends a walk that
    // keeps collecting without coming back to `first`.
    QList<QWidget*> chain;
    QWidget* w = first;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) chain.append(w);
        w = w->nextInFocusChain();
    } while (w != first && chain.size() < 20);
    return chain;
}

}  // namespace

// Every test gets its own temporary folder, made the current one, and its own window. The tests
// use relative file names such as usda6.RWZ, so the process-wide current folder decides which
// table a press finds. Tests that change it again go back to `folder` at their end, and cleanup
// restores the folder that was current before the test.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder->path()));
        // Built after the folder change and anew for each test, so the status labels start out
        // empty.
        window = std::make_unique<TRestructure>();
    }

    // Runs after a failed test too, when QVERIFY or QCOMPARE has returned early from wherever the
    // test stood. The window goes first, then the process leaves the folder, and only then is it
    // deleted, since some systems refuse to remove a current folder.
    void cleanup() {
        window.reset();
        QDir::setCurrent(previous);
        folder.reset();
    }

    void windowCaptionGeometryAndColour() {
        QCOMPARE(window->windowTitle(), QStringLiteral("Platewyn USDA Nutritional Database Restructure Utility"));
        QCOMPARE(window->objectName(), QStringLiteral("Restructure"));
        QCOMPARE(window->pos(), QPoint(205, 126));
        QCOMPARE(window->size(), QSize(449, 215));
        QCOMPARE(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));
        QVERIFY(window->autoFillBackground());
        // QFontInfo reports the font really in use, not the one asked for, so this fails where
        // Liberation Sans is missing and another family is substituted.
        const QFontInfo font(window->font());
        QCOMPARE(font.family(), QStringLiteral("Liberation Sans"));
        QCOMPARE(font.pixelSize(), 11);
    }

    void controlsInDeclarationOrderWithNamesAndGeometry() {
        // Qt lists children in the order they were created, which is the order checked here.
        // Direct children only: the memo has inner widgets of its own, such as its viewport, that
        // would otherwise join the list.
        const QList<QWidget*> children = window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QStringList names;
        for (QWidget* w : children) names << w->objectName();
        QCOMPARE(names, (QStringList{"Button1", "Label1", "Label2", "Label3", "Label4", "Label5", "Button2", "Memo1"}));
        QCOMPARE(window->Button1->geometry(), QRect(4, 152, 109, 25));
        QCOMPARE(window->Button2->geometry(), QRect(356, 156, 75, 25));
        QCOMPARE(window->Memo1->geometry(), QRect(4, 88, 425, 53));
        const QLabel* labels[] = {window->Label1, window->Label2, window->Label3, window->Label4, window->Label5};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(labels[i]->objectName(), QStringLiteral("Label%1").arg(i + 1));
            // The tops are 4, 19, 34, 49 and 64. Each label is 13 high, leaving 2 pixels between
            // lines, and the last ends at 77, above the memo at 88.
            QCOMPARE(labels[i]->geometry(), QRect(0, 4 + 15 * i, 433, 13));
            QCOMPARE(labels[i]->text(), QString());
            QCOMPARE(labels[i]->alignment(), Qt::AlignHCenter | Qt::AlignTop);
            QCOMPARE(QFontInfo(labels[i]->font()).pixelSize(), 11);
        }
    }

    void buttonTexts() {
        QCOMPARE(window->Button1->text(), QStringLiteral("Start Restructure"));
        QCOMPARE(window->Button2->text(), QStringLiteral("Exit"));
        QCOMPARE(QFontInfo(window->Button1->font()).family(), QStringLiteral("Liberation Sans"));
    }

    void memoReadOnlyCentredBorderlessThreeLines() {
        QTextEdit* memo = window->Memo1;
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->frameShape(), QFrame::NoFrame);
        QCOMPARE(memo->palette().color(QPalette::Base), window->palette().color(QPalette::Button));
        const QFontInfo font(memo->font());
        QCOMPARE(font.family(), QStringLiteral("Liberation Sans"));
        QCOMPARE(font.pixelSize(), 12);
        const QStringList lines{
            "This utility will convert the pre-6.0 nutritional database to the 6.0 format",
            "which includes space for costing data.",
            "!!!!!  Before running this utility, copy your old USDA.* files to USDA6.*  !!!!!"};
        QCOMPARE(memo->toPlainText(), lines.join('\n'));
        // toPlainText also turns a soft line break into '\n', so the text comparison alone cannot
        // tell three paragraphs from one. Counting blocks does, and each paragraph carries its own
        // alignment.
        int blocks = 0;
        for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next(), ++blocks)
            QCOMPARE(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        QCOMPARE(blocks, 3);
    }

    void tabOrderButton1Button2Memo1() {
        QCOMPARE(TabChain(window->Button1),
                 (QList<QWidget*>{window->Button1, window->Button2, window->Memo1}));
        // Without this setting a text edit may keep the Tab key for its own text instead of
        // passing the focus on.
        QVERIFY(window->Memo1->tabChangesFocus());
    }

    void tabKeyWalksTheOrder() {
        window->show();
        // focusWidget is null while no window of the program is active, so the window must be
        // active before the focus can be followed. Each key then goes to whichever widget holds
        // the focus, and the third Tab wraps round to Button1.
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->Button1->setFocus();
        QCOMPARE(QApplication::focusWidget(), window->Button1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), window->Button2);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), window->Memo1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), window->Button1);
    }

    void startConvertsThePreparedFolder() {
        std::string error;
        QVERIFY2(sample::WriteOldTable("usda6", NumberedFoods(20), {.Deleted = 2, .Duplicates = 1}, error),
                 error.c_str());
        window->show();
        // The click is delivered directly and the run finishes inside it, so the labels can be
        // read on the next line without waiting.
        QTest::mouseClick(window->Button1, Qt::LeftButton);
        QCOMPARE(window->Label1->text(), QStringLiteral("Initialized"));
        QCOMPARE(window->Label2->text(), QStringLiteral("Restructured..."));
        QCOMPARE(window->Label3->text(), QStringLiteral("Re-indexing..."));
        QCOMPARE(window->Label4->text(), QStringLiteral("A message file was created..."));
        QCOMPARE(window->Label5->text(), QStringLiteral("USDA6 restructured to the new format..."));
        QVERIFY(QFile::exists("usda6.MSG"));
        QVERIFY(QFile::exists("usda6.IX"));
        // The total is 12100 bytes. The 2 deleted records of the old table add no slot to the new
        // one.
        QCOMPARE(QFileInfo("usda6.RWZ").size(), qint64(22 * 550));  // header, 20 foods, 1 duplicate (deleted)
        QVERIFY(!engine::EngineStarted);
    }

    // The wrong folder: line 3 names it, and the press creates nothing there (no lock file).
    void startInAnEmptyFolderFailsTheRestructure() {
        QTemporaryDir shortFolder(QStringLiteral("/tmp/u6-XXXXXX"));  // short enough to be shown whole
        QVERIFY(shortFolder.isValid());
        QVERIFY(QDir::setCurrent(shortFolder.path()));
        QTest::mouseClick(window->Button1, Qt::LeftButton);
        QCOMPARE(window->Label1->text(), QStringLiteral("Initialized"));
        QCOMPARE(window->Label2->text(), QStringLiteral("Restructured..."));
        QCOMPARE(window->Label3->text(),
                 QStringLiteral("No usda6.RWZ to convert in ") + shortFolder.path() + QStringLiteral(": nothing was changed"));
        QCOMPARE(window->Label4->text(), QString());
        QCOMPARE(window->Label5->text(), QStringLiteral("Restructure failed..."));
        // Hidden and system entries are listed too, so that a file whose name begins with a dot
        // would also be noticed.
        QCOMPARE(QDir(".").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{});
        // Leaves the folder before the destructor of `shortFolder` removes it.
        QVERIFY(QDir::setCurrent(folder->path()));
    }

    // A folder of 200 characters (the last part beyond ASCII) is shortened in its middle so that
    // line 3 fits its label: both ends of the folder shown, the width at most the label's.
    void startInALongFolderShortensItInLineThree() {
        const QString base = QDir::currentPath() + QStringLiteral("/Zo\u00eb \u98df\u54c1 ");
        // Leaves at least 11 characters to fill with 'x', so the folder is sure to end in the
        // "xxxx" looked for below.
        QVERIFY(base.size() < 190);
        const QString long200 = base + QString(200 - base.size(), QLatin1Char('x'));
        QCOMPARE(long200.size(), 200);
        QVERIFY(QDir().mkpath(long200));
        QVERIFY(QDir::setCurrent(long200));
        QTest::mouseClick(window->Button1, Qt::LeftButton);
        const QString line = window->Label3->text();
        const QString start = QStringLiteral("No usda6.RWZ to convert in ");
        const QString end = QStringLiteral(": nothing was changed");
        QVERIFY2(line.startsWith(start + long200.left(8)), qPrintable(line));
        QVERIFY2(line.endsWith(QStringLiteral("xxxx") + end), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("...")), qPrintable(line));
        QVERIFY(line.size() < start.size() + 200 + end.size());
        QVERIFY(QFontMetrics(window->Label3->font()).horizontalAdvance(line) <= window->Label3->width());
        // Bytes are checked apart from the width because the two differ: the three characters
        // beyond ASCII in `base` take 2, 3 and 3 bytes in UTF-8 but count as one each in size().
        QVERIFY(line.toUtf8().size() <= static_cast<qsizetype>(app::StatusLineMaxBytes));
        QCOMPARE(window->Label5->text(), QStringLiteral("Restructure failed..."));
        QCOMPARE(QDir(".").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{});
        QVERIFY(QDir::setCurrent(folder->path()));
    }

    // A double-click: both clicks wait in the queue while the first run blocks the window. The
    // second must be dropped; a second run would find the table converted and say so in line 3.
    void queuedSecondClickIsDropped() {
        std::string error;
        QVERIFY2(sample::WriteOldTable("usda6", NumberedFoods(20), {.Deleted = 2, .Duplicates = 1}, error),
                 error.c_str());
        window->show();
        const QPointF centre = QRectF(window->Button1->rect()).center();
        const QPointF global = window->Button1->mapToGlobal(centre);
        int clicks = 0;
        // Counts the button's own signal, so a dropped click is one that never became `clicked`.
        QObject::connect(window->Button1, &QPushButton::clicked, [&clicks] { ++clicks; });
        for (int click = 0; click < 2; ++click) {
            for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                // Posted rather than sent with QTest::mouseClick, which would finish the first run
                // before the second click existed. The queue takes ownership of each event. A
                // release reports no button still held, hence NoButton.
                QCoreApplication::postEvent(window->Button1, new QMouseEvent(type, centre, global, Qt::LeftButton,
                                                                             type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                                             Qt::NoModifier));
            }
        }
        QCoreApplication::processEvents();
        // The second pass delivers whatever the first left or posted, so a count of 1 does not
        // merely mean that the other click is still waiting.
        QCoreApplication::processEvents();
        QCOMPARE(clicks, 1);
        QCOMPARE(window->Label3->text(), QStringLiteral("Re-indexing..."));
        QCOMPARE(window->Label5->text(), QStringLiteral("USDA6 restructured to the new format..."));
        QVERIFY(QFile::exists("usda6.MSG"));
        QVERIFY(!QFile::exists("usda6-1.MSG"));
        QVERIFY(window->Button1->isEnabled());
        // A click after the run is a new press: it finds the table converted and changes nothing.
        QTest::mouseClick(window->Button1, Qt::LeftButton);
        QCOMPARE(clicks, 2);
        QCOMPARE(window->Label3->text(),
                 QString::fromLatin1(app::TextAlreadyConverted.data(), app::TextAlreadyConverted.size()));
    }

    void exitEndsTheEventLoop() {
        window->show();
        // The click has to come from inside the event loop: a quit asked for before exec() has no
        // effect, and the loop would then run on until the watchdog ends it.
        QTimer::singleShot(0, window.get(), [this] { QTest::mouseClick(window->Button2, Qt::LeftButton); });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // If "Exit" does not end the loop, this does after 10 seconds, and the result 77 fails the
        // comparison with 0 instead of hanging the test.
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(77); });
        watchdog.start(10000);
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        const int result = QCoreApplication::exec();
        QCOMPARE(result, 0);
        QCOMPARE(quitting.count(), 1);
        QVERIFY(!engine::EngineStarted);
    }

private:
    std::unique_ptr<QTemporaryDir> folder;
    QString previous;
    // Declared after `folder`, so it is destroyed first even if cleanup has not reset it.
    std::unique_ptr<TRestructure> window;
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
