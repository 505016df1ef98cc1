/*
 * Runs the program's entry through failed starts and through signals that arrive at different
 * moments, and checks that it always returns 0 and leaves no window, no box and no extra thread.
 * The factory passed to runEntry decides how the start goes: it throws, or it builds a real
 * TForm1. runEntry blocks until the program ends, so whatever must happen meanwhile is prepared
 * beforehand, by a BoxAnswerer or by timers that fire inside its event loop. The fault hook of the
 * error box is shared state and is cleared after each test.
 */
#include "entry.h"

#include <signal.h>

#include <QApplication>
#include <QMessageBox>
#include <functional>

#include "error_box.h"
#include "exceptions.h"
#include "termination_requests.h"
#include "widget_test_support.h"

namespace {

// Where the program is when the request comes.
enum class When { beforeTheWindow, whileBuilding, running, errorBoxOpen, startupBoxOpen };

// The program's window, while it exists.
TForm1* programWindow() {
    // Searches the live widgets instead of keeping a pointer, because the form belongs to runEntry
    // and its disappearance is one of the things checked.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm1*>(widget)) return form;
    return nullptr;
}

// Only a visible box counts as open; one that is hidden but not yet destroyed is passed over.
QMessageBox* openBox() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return nullptr;
}

}  // namespace

// Needed for a When to travel in a test data column; the macro has to stand outside any namespace,
// hence after the anonymous one is closed.
Q_DECLARE_METATYPE(When)

// The entry as the program runs it. Asked to end by a signal, it returns 0 like closing the
// window, with both workers ended and no box left open, whatever it was doing. A failed
// start ends in one box and 0, even where the box itself cannot be made as it should.
class EntryTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs after a failed check too, so a fault set by one row cannot reach the next.
    void cleanup() { setErrorBoxFault(nullptr); }

    void failedStartEndsAfterOneBox_data() {
        QTest::addColumn<bool>("anException");
        QTest::addColumn<int>("failingStep");  // -1: none
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        const QString bind =
            QStringLiteral("Could not bind socket. Address and port are already in use.");
        const QString title = QStringLiteral("udpchat");
        QTest::newRow("port taken") << true << -1 << bind << title;
        QTest::newRow("something that is no Exception") << false << -1 << QString() << title;
        QTest::newRow("port taken, the text cannot be made")
            << true << int(ErrorBoxStep::text) << QString() << title;
        QTest::newRow("port taken, the caption cannot be made")
            << true << int(ErrorBoxStep::caption) << bind << QString();
        // The empty text and caption are not compared in this row: no box appears, and the test
        // asks only that none was seen.
        QTest::newRow("port taken, no box can be shown")
            << true << int(ErrorBoxStep::show) << QString() << QString();
    }
    void failedStartEndsAfterOneBox() {
        QFETCH(bool, anException);
        QFETCH(int, failingStep);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        TerminationRequests termination;
        // Counted once the termination object exists, so anything it may have started is in both
        // counts and only what runEntry leaves behind makes a difference.
        const std::size_t threadsBefore = threadCount();
        setErrorBoxFault([failingStep](ErrorBoxStep step) {
            if (int(step) == failingStep) throw std::runtime_error("broken installation");
        });
        // Has to exist before runEntry is called, since that call does not return while a box
        // waits for its answer.
        BoxAnswerer answerer;
        const int status = runEntry(termination, [anException]() -> std::unique_ptr<TForm1> {
            if (!anException) throw 42;
            // Holds port 7000 while the form is built, so that the form's own bind fails. It is
            // local to the factory and is closed as the exception leaves it.
            PlainUdpSocket other("0.0.0.0", 7000);
            return std::make_unique<TForm1>(nullptr, testServices());
        });
        QCOMPARE(status, 0);
        if (failingStep == int(ErrorBoxStep::show)) {
            QVERIFY(answerer.seen().empty());
        } else {
            QCOMPARE(answerer.seen().size(), std::size_t(1));
            QCOMPARE(answerer.seen().front().text, text);
            QCOMPARE(answerer.seen().front().caption, caption);
        }
        QCOMPARE(programWindow(), nullptr);
        QCOMPARE(threadCount(), threadsBefore);
    }

    // Three signals at five moments give fifteen rows.
    void endsLikeClosingTheWindow_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<When>("when");
        for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            const char* name = sigabbrev_np(signalNumber);
            QTest::addRow("%s before the window is built", name)
                << signalNumber << When::beforeTheWindow;
            QTest::addRow("%s while the window is built", name)
                << signalNumber << When::whileBuilding;
            QTest::addRow("%s while it runs", name) << signalNumber << When::running;
            QTest::addRow("%s with an error box open", name) << signalNumber << When::errorBoxOpen;
            QTest::addRow("%s with the start-up box open", name)
                << signalNumber << When::startupBoxOpen;
        }
    }
    void endsLikeClosingTheWindow() {
        QFETCH(int, signalNumber);
        QFETCH(When, when);
        // One per run, as the program has: a request is taken once and stays taken.
        TerminationRequests termination;
        const std::size_t threadsBefore = threadCount();
        // These flags are set from the factory and the timer slots while runEntry blocks, and are
        // read only after it has returned.
        bool built = false;
        bool shown = false;
        bool boxSeen = false;
        bool timedOut = false;

        // Watches what the program does, and raises the signal at the chosen moment.
        QTimer watch;
        // A poll, not a hook: it ticks in whichever event loop is running, that of the program or
        // that of an open box.
        watch.setInterval(5);
        bool raised = false;
        // The watch goes on ticking after the signal, so the flag keeps later ticks from raising
        // it again.
        auto raiseOnce = [&] {
            if (!raised) ::raise(signalNumber);
            raised = true;
        };
        connect(&watch, &QTimer::timeout, [&] {
            if (TForm1* form = programWindow(); form && form->isVisible()) shown = true;
            QMessageBox* box = openBox();
            if (box) boxSeen = true;
            switch (when) {
                case When::running:
                    if (shown) raiseOnce();
                    break;
                case When::errorBoxOpen:
                    // Waits for the window, then opens a box; boxSeen keeps another from being
                    // opened after the first has gone.
                    if (shown && !box && !boxSeen)
                        QTimer::singleShot(0, [] {
                            // Thrown from a separate event, because the box runs its own event
                            // loop inside runHandler. Opened directly in the slot of the watch, it
                            // would keep that timer from firing again, and the signal would never
                            // be raised.
                            auto failing = [] { throw Exception("failed"); };
                            runHandler(failing);
                        });
                    if (box) raiseOnce();
                    break;
                case When::startupBoxOpen:
                    if (box) raiseOnce();
                    break;
                default:
                    break;
            }
        });
        watch.start();
        // Should the request go unheard: end the wait and say so.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            // The box is closed before the exit so that its nested loop ends too; the exit status
            // 1 then fails the first check below.
            if (QMessageBox* box = openBox()) box->reject();
            QCoreApplication::exit(1);
        });
        guard.start(kPatienceMs);

        if (when == When::beforeTheWindow) ::raise(signalNumber);
        const int status = runEntry(termination, [&] {
            built = true;
            // The form is still built and returned after this signal, so here built is true while
            // shown must stay false.
            if (when == When::whileBuilding) ::raise(signalNumber);
            if (when == When::startupBoxOpen) throw EIdCouldNotBindSocket();
            return std::make_unique<TForm1>(nullptr, testServices());
        });

        QCOMPARE(status, 0);
        QVERIFY(!timedOut);
        // With the signal raised before runEntry, the factory must not even be called.
        QCOMPARE(built, when != When::beforeTheWindow);
        // A request that came before the window was up keeps it from ever showing.
        if (when == When::beforeTheWindow || when == When::whileBuilding) QVERIFY(!shown);
        QCOMPARE(boxSeen, when == When::errorBoxOpen || when == When::startupBoxOpen);
        QVERIFY(!openBox());
        QCOMPARE(programWindow(), nullptr);
        QCOMPARE(threadCount(), threadsBefore);
    }
};

int main(int argc, char** argv) {
    requireLoopbackOnlyNetwork(argc, argv);
    // As the program does: before any thread, the test framework's watchdog included.
    TerminationRequests::blockInThisThread();
    // A copy, so that the program name can be replaced: titles are taken from it, and the rows
    // expect "udpchat". The vector and the static array outlive the Application, which keeps using
    // its arguments.
    std::vector<char*> args(argv, argv + argc);
    static char name[] = "/usr/bin/udpchat";
    args[0] = name;
    Application app(argc, args.data());
    EntryTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, args.data());
}

#include "entry_test.moc"
