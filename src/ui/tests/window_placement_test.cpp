#include "window_placement.h"

#include <QApplication>
#include <QScreen>

#include "widget_test_support.h"

// Where the window opens, as a rule and on the screen the test is run with (ctest runs it
// on a large screen, on a small one at scale factor 2 and on one that does not start at 0,0).
class WindowPlacementTest : public QObject {
    Q_OBJECT

  private slots:
    void rule_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("placed");
        const QRect stored(194, 223, 336, 480);
        QTest::newRow("fits: stays where it was stored") << QRect(0, 0, 1024, 768) << stored;
        QTest::newRow("fits exactly at its far edges") << QRect(0, 0, 530, 703) << stored;
        QTest::newRow("a panel on top that leaves room: stays")
            << QRect(0, 30, 1024, 738) << stored;
        QTest::newRow("one pixel too low: moves up by one")
            << QRect(0, 0, 1024, 702) << QRect(194, 222, 336, 480);
        QTest::newRow("640x480: moves up and is as high as the area")
            << QRect(0, 0, 640, 480) << QRect(194, 0, 336, 480);
        QTest::newRow("640x480 at scale 2 (320x240): shrinks to the area")
            << QRect(0, 0, 320, 240) << QRect(0, 0, 320, 240);
        QTest::newRow("a panel on the left covering the stored place: moves right")
            << QRect(200, 0, 824, 768) << QRect(200, 223, 336, 480);
        QTest::newRow("screen to the right of the stored place")
            << QRect(1920, 0, 1280, 1024) << QRect(1920, 223, 336, 480);
        QTest::newRow("screen left of and above the stored place")
            << QRect(-1280, -1024, 1280, 1024) << QRect(-336, -480, 336, 480);
        QTest::newRow("no screen known: as stored") << QRect() << stored;
    }
    void rule() {
        QFETCH(QRect, available);
        QFETCH(QRect, placed);
        QCOMPARE(placeOnScreen(QRect(194, 223, 336, 480), available), placed);
    }

    void realWindowOpensOnTheScreen() {
        const std::unique_ptr<TForm1> form = showTestForm();
        const QRect available = form->screen()->availableGeometry();
        // The outer rectangle counts the frame once a window manager has told it.
        QTRY_VERIFY_WITH_TIMEOUT(available.contains(form->frameGeometry()), kPatienceMs);
        const bool frameKnown = form->frameGeometry().size() != form->size();
        const QRect stored(QPoint(194, 223), frameKnown ? QSize(336, 480) : QSize(328, 446));
        QCOMPARE(form->frameGeometry(), placeOnScreen(stored, available));
        if (available.contains(stored)) QCOMPARE(form->frameGeometry(), stored);
        // Every control is on the screen: what does not fit scrolls into view, it is not lost.
        for (QWidget* control :
             std::initializer_list<QWidget*>{form->Memo1, form->CSpinEdit1, form->CSpinEdit2,
                                             form->Edit1, form->Edit2, form->Button2}) {
            const QPoint topLeft = control->mapToGlobal(QPoint(0, 0));
            QVERIFY2(available.contains(topLeft), qPrintable(control->objectName()));
        }
        qInfo() << "screen" << available << "window" << form->frameGeometry() << "client"
                << form->geometry();
    }
};

UDPCHAT_QTEST_MAIN(WindowPlacementTest)
#include "window_placement_test.moc"
