#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "error_box.h"
#include "exceptions.h"
#include "ip_watch.h"
#include "stalled_name_server.h"
#include "widget_test_support.h"

// Start-up with port 7000 taken, and the way out: the window closes, the loop ends, both
// worker threads end, and nothing is left behind.
class StartupShutdownTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir m_workingDir;
    std::size_t m_threadsBefore = 0;

    static bool formShown() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<TForm1*>(widget) && widget->isVisible()) return true;
        return false;
    }

  private slots:
    void initTestCase() {
        // The watcher's history file must never appear: look for it where we run.
        QVERIFY(m_workingDir.isValid());
        QVERIFY(QDir::setCurrent(m_workingDir.path()));
    }
    void init() { m_threadsBefore = threadCount(); }
    void cleanup() {
        QVERIFY(!QFile::exists(QStringLiteral("iphist.dat")));
        // Every window's threads have gone before the next case counts its own: a joined
        // thread can stay listed for a moment, and would be counted as there before.
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsBefore, kPatienceMs);
    }

    void portTakenFailsTheWindowAndLeavesNothingRunning() {
        std::optional<EIdCouldNotBindSocket> failure;
        {
            PlainUdpSocket other("0.0.0.0", 7000);
            try {
                TForm1 form(nullptr, testServices());
                QFAIL("the window was built although port 7000 is taken");
            } catch (const EIdCouldNotBindSocket& error) {
                failure = error;
            }
            // A joined thread can stay listed for a moment.
            QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsBefore, kPatienceMs);
            QVERIFY(!formShown());
        }
        // What the entry does with it: exactly one box, then the program ends.
        BoxAnswerer answerer;
        showErrorBox(*failure);
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        const SeenBox& box = answerer.seen().front();
        QCOMPARE(box.text,
                 QStringLiteral("Could not bind socket. Address and port are already in use."));
        QCOMPARE(box.caption, QStringLiteral("udpchat"));
        QCOMPARE(box.icon, int(QMessageBox::Critical));
        QCOMPARE(box.buttons.size(), 1);
        QVERIFY(!formShown());

        // Torn down in full: once the other socket is gone the port is free for the next run.
        auto form = showTestForm();
        QCOMPARE(threadCount(), m_threadsBefore + 3);
    }

    void closingTheWindowEndsTheLoopAndBothThreads() {
        auto form = showTestForm();
        // The listener's, the watcher and the stand-in for its hanging lookups.
        QCOMPARE(threadCount(), m_threadsBefore + 3);
        QTimer::singleShot(0, form.get(), [&] { form->close(); });
        // A bound on the loop, should closing not end it.
        QTimer::singleShot(kPatienceMs, qApp, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!form->isVisible());
        QElapsedTimer teardown;
        teardown.start();
        form.reset();
        qInfo("window torn down in %lld ms", teardown.elapsed());
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsBefore, kPatienceMs);
    }

    void closingWhileDatagramsKeepArriving() {
        auto form = showTestForm();
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            PlainUdpSocket sender;
            const Bytes payload = bytesOf("flood");
            QElapsedTimer running;
            running.start();
            for (int i = 0; i < 2'000'000 && !stop && running.elapsed() < kPatienceMs; ++i) {
                try {
                    sender.sendTo("127.0.0.1", 7000, payload);
                } catch (const std::exception&) {
                    std::this_thread::yield();  // a full socket queue: try again
                }
            }
        });
        const auto stopFlood = qScopeGuard([&] {
            stop = true;
            flood.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(form->Memo1->lineCount() > 100, kPatienceMs);
        BoxAnswerer answerer;
        form->close();
        QVERIFY(!form->isVisible());
        form.reset();
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsBefore + 1, kPatienceMs);  // the flood's
        QTest::qWait(50);
        QVERIFY(answerer.seen().empty());
    }

    // A name server that takes questions and never answers: the watcher's lookup blocks (here
    // for five seconds at most), and the window neither waits for it while typing nor when
    // it closes.
    void aLookupThatNeverReturnsHoldsUpNeitherTypingNorClosing() {
        auto server = std::make_shared<StalledNameServer>();
        TForm1::Services services = testServices();
        services.addressSource =
            std::make_unique<StalledSource>(server, std::vector<Ipv4Bytes>{{127, 0, 0, 1}});
        auto form = showTestForm(std::move(services));
        QTRY_VERIFY_WITH_TIMEOUT(server->asked(), kPatienceMs);

        form->Edit1->setFocus();
        form->Edit1->clear();
        QElapsedTimer typing;
        typing.start();
        QTest::keyClicks(form->Edit1, "abc");
        QCOMPARE(form->Edit1->text(), QStringLiteral("abc"));
        QVERIFY2(typing.elapsed() < 1000, "typing waited for the lookup");

        QElapsedTimer closing;
        closing.start();
        form->close();
        form.reset();
        QVERIFY2(closing.elapsed() < 2000, "closing waited for the lookup");

        server->answer();  // the watcher's thread, left in its lookup, ends now
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsBefore, kPatienceMs);
    }
};

UDPCHAT_QTEST_MAIN(StartupShutdownTest)
#include "startup_shutdown_test.moc"
