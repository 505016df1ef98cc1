/*
 * Checks where an exception ends up when it leaves a handler: in one error box, nowhere if it is
 * EAbort, or on standard error if no box can be shown. The button of a small window calls
 * handler(), which throws what m_thrown selects, and runHandler stands between the two. An open
 * box blocks the click that caused it, so a BoxAnswerer must be in place before press().
 * setErrorBoxFault makes a chosen step of the box fail, and cleanup() removes that fault again.
 */
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryFile>

#include "error_box.h"
#include "exceptions.h"
#include "widget_test_support.h"

namespace {

// What a handler of the test window throws when its button is pressed.
enum class Thrown { exception, abort, somethingElse };

// Delivers one custom event to an object that throws while handling it: an exception from
// any event handler, not only from a button's handler, reaches the routing.
class ThrowingObject : public QObject {
  public:
    // Only the User event throws; the rest, such as those Qt sends on its own, goes to the base
    // class as usual.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw Exception("from an event handler");
        return QObject::event(event);
    }
};

// Standard error goes into a file while it lives, so a test can read what was written.
class CapturedStderr {
  public:
    CapturedStderr() {
        // Opening creates the file and gives it a descriptor; before that there is no handle to
        // redirect to.
        m_file.open();
        // Text still buffered belongs to the old target and would otherwise turn up in the file.
        std::fflush(stderr);
        // Keeps the original target open under a second descriptor, since the redirection closes
        // the first.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    // Puts standard error back even when a failed check leaves the test early.
    ~CapturedStderr() { restore(); }
    // Ends the capture: output written after this call goes to the real standard error again. A
    // later call returns the same text.
    QString text() {
        restore();
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll());
    }

  private:
    void restore() {
        // A negative m_saved means already restored, so text() followed by the destructor does the
        // work once.
        if (m_saved < 0) return;
        // Anything still buffered has to reach the file before the descriptor is switched back.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

}  // namespace

Q_DECLARE_METATYPE(ErrorBoxStep)

class ErrorRoutingTest : public QObject {
    Q_OBJECT

  private:
    // Owns the button as well, so m_button is good only from init() to cleanup().
    std::unique_ptr<QWidget> m_window;
    QPushButton* m_button = nullptr;
    std::string m_message;
    Thrown m_thrown = Thrown::exception;
    int m_started = 0;
    // Counts handlers that got past the switch. Each value of Thrown throws, so it stays 0 unless
    // an exception is lost on the way.
    int m_finished = 0;
    bool m_grabFirst = false;

    void handler() {
        ++m_started;
        // As a drag would hold it when its handler fails.
        if (m_grabFirst) m_button->grabMouse();
        switch (m_thrown) {
            case Thrown::exception:
                throw Exception(m_message);
            case Thrown::abort:
                throw EAbort();
            case Thrown::somethingElse:
                throw 42;
        }
        ++m_finished;
    }

    // The click runs the handler directly, so this returns only after any box has been answered
    // and closed.
    void press() { QTest::mouseClick(m_button, Qt::LeftButton); }

  private slots:
    void init() {
        m_window = std::make_unique<QWidget>();
        m_button = new QPushButton(QStringLiteral("go"), m_window.get());
        connect(m_button, &QPushButton::clicked, this, [this] {
            auto call = [this] { handler(); };
            runHandler(call);
        });
        m_window->show();
        // A failure here skips the test itself, so no click goes to a window that is not up yet.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get(), kPatienceMs));
        // One test object serves all tests and rows, so what the last one left behind is reset.
        // m_message is not: each test that checks the message sets its own.
        m_started = m_finished = 0;
        m_grabFirst = false;
        m_thrown = Thrown::exception;
    }
    void cleanup() {
        // The fault hook is global and would otherwise reach later tests.
        setErrorBoxFault(nullptr);
        m_window.reset();
    }

    // The title is the file name without directory and ending, with its first character kept and
    // the rest in lower case: "/opt/UDPChat.bin" gives "Udpchat".
    void titleFollowsTheExecutableName_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("installed program") << QByteArray("/usr/bin/udpchat") << "udpchat";
        QTest::newRow("Latin capitals after the first")
            << QByteArray("/opt/UDPChat.bin") << "Udpchat";
        QTest::newRow("Cyrillic capitals after the first")
            << QByteArray("/x/\xD0\xA7\xD0\x90\xD0\xA2.bin") << QString::fromUtf8("Чат");
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, the C of "COLE" would become part of \x89. The rows below split theirs for the
        // same reason.
        QTest::newRow("accented Latin") << QByteArray(
                                               "/x/\xC3\x89"
                                               "COLE")
                                        << QString::fromUtf8("École");
        QTest::newRow("Greek") << QByteArray("/x/\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91")
                               << QString::fromUtf8("Σοφια");
        // This character takes two UTF-16 units in a QString. Code that took one unit as the first
        // character would cut it in half.
        QTest::newRow("first character outside the BMP kept whole") << QByteArray(
                                                                           "/x/\xF0\x9D\x90\x80"
                                                                           "BC")
                                                                    << QString::fromUtf8("𝐀bc");
        // The invalid byte becomes one replacement character, and the B after it is still lowered.
        QTest::newRow("a byte that is no UTF-8") << QByteArray(
                                                        "/x/A\xFF"
                                                        "B")
                                                 << QString::fromUtf8("A\uFFFDb");
        QTest::newRow("lower-case first character stays") << QByteArray("./chat") << "chat";
        // Nothing stands before the full stop, so nothing is left once the ending is cut off.
        QTest::newRow("name that starts with a full stop") << QByteArray("/x/.hidden") << "";
        QTest::newRow("no name at all") << QByteArray("") << "";
    }
    void titleFollowsTheExecutableName() {
        QFETCH(QByteArray, path);
        QFETCH(QString, title);
        QCOMPARE(Application::titleFor(path.toStdString()), title);
    }

    void boxShowsTheMessage_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ends in a full stop: unchanged")
            << QByteArray("Could not bind socket. Address and port are already in use.")
            << "Could not bind socket. Address and port are already in use.";
        QTest::newRow("ends in a letter: full stop added")
            << QByteArray("Directory not empty") << "Directory not empty.";
        QTest::newRow("ends in a digit: full stop added") << QByteArray("port 7") << "port 7.";
        QTest::newRow("ends in a colon: full stop added") << QByteArray("see:") << "see:.";
        QTest::newRow("ends in a line break: unchanged")
            << QByteArray("Socket Error # 11001\r\n") << "Socket Error # 11001\r\n";
        QTest::newRow("ends in an exclamation mark: unchanged") << QByteArray("no!") << "no!";
        QTest::newRow("ends in a space: unchanged")
            << QByteArray("Operation would block. ") << "Operation would block. ";
        QTest::newRow("empty: empty box") << QByteArray() << "";
        // The last byte, 0xE0, lies outside ASCII; it must count as a letter and not as a mark
        // that closes the sentence.
        QTest::newRow("Windows-1251 text is shown decoded, full stop after a high byte")
            << QByteArray("\xCE\xF8\xE8\xE1\xEA\xE0") << QString::fromUtf8("Ошибка.");
        // QMessageBox by default guesses whether its text is rich text, and would then show "bold"
        // without the tags. The test therefore also asks for the plain text format.
        QTest::newRow("markup is shown as it is") << QByteArray("<b>bold</b>") << "<b>bold</b>.";
    }
    void boxShowsTheMessage() {
        QFETCH(QByteArray, message);
        QFETCH(QString, shown);
        m_message = message.toStdString();
        BoxAnswerer answerer;
        press();
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        const SeenBox& box = answerer.seen().front();
        verifyErrorBox(box, shown);
        QCOMPARE(box.textFormat, Qt::PlainText);
    }

    void restOfTheHandlerIsSkippedAndTheProgramGoesOn() {
        m_message = "first";
        BoxAnswerer answerer;
        press();
        // The second press shows that the first box left the window enabled and the handler able
        // to run again.
        press();
        QCOMPARE(m_started, 2);
        QCOMPARE(m_finished, 0);
        QCOMPARE(answerer.seen().size(), std::size_t(2));
        QVERIFY(m_window->isVisible());
        QVERIFY(m_window->isEnabled());
    }

    void abortIsSilent() {
        m_thrown = Thrown::abort;
        BoxAnswerer answerer;
        press();
        QTest::qWait(100);  // a box would have been answered by now
        // Shows that the click did reach the handler, so the missing box is due to the kind of
        // exception.
        QCOMPARE(m_started, 1);
        QVERIFY(answerer.seen().empty());
    }

    void somethingThatIsNoExceptionGivesAnEmptyBox() {
        m_thrown = Thrown::somethingElse;
        BoxAnswerer answerer;
        press();
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        // An int carries no message, so the text is empty, while the caption is the usual one.
        QCOMPARE(answerer.seen().front().text, QString());
        QCOMPARE(answerer.seen().front().caption, QStringLiteral("udpchat"));
    }

    void anyEventHandlerIsCovered() {
        ThrowingObject object;
        BoxAnswerer answerer;
        QEvent event(QEvent::User);
        // sendEvent delivers through the application object, with no button and no runHandler in
        // between. Nothing here catches the exception, so it must be stopped inside that delivery.
        QApplication::sendEvent(&object, &event);
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        QCOMPARE(answerer.seen().front().text, QStringLiteral("from an event handler."));
    }

    void mouseCaptureIsReleasedBeforeTheBox() {
        m_message = "captured";
        m_grabFirst = true;
        // Starts as the button and not as null, so the null checked at the end can only come from
        // the callback having run while nobody held the mouse.
        QWidget* grabberWhileOpen = m_button;
        BoxAnswerer answerer;
        answerer.setWhileOpen([&] { grabberWhileOpen = QWidget::mouseGrabber(); });
        press();
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        QCOMPARE(grabberWhileOpen, nullptr);
    }

    // A box that cannot be made as it should still tells the user that something failed,
    // and the program goes on as after any box.
    void failureInsideTheBoxStillEndsInABox_data() {
        QTest::addColumn<ErrorBoxStep>("failing");
        QTest::addColumn<int>("thrown");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        // Two kinds of exception times two failing steps give four rows.
        for (const auto& [name, thrown] : {std::pair{"an Exception", Thrown::exception},
                                           {"no Exception", Thrown::somethingElse}}) {
            // What the box says when only the caption fails: "lost" with its full stop, or nothing
            // for a value without a message. When the text itself fails, both kinds show an empty
            // text.
            const QString text = thrown == Thrown::exception ? QStringLiteral("lost.") : QString();
            QTest::addRow("text cannot be made, %s", name)
                << ErrorBoxStep::text << int(thrown) << QString() << QStringLiteral("udpchat");
            QTest::addRow("caption cannot be made, %s", name)
                << ErrorBoxStep::caption << int(thrown) << text << QString();
        }
    }
    void failureInsideTheBoxStillEndsInABox() {
        QFETCH(ErrorBoxStep, failing);
        QFETCH(int, thrown);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        m_message = "lost";
        m_thrown = Thrown(thrown);
        // The fault throws an exception of its own in the middle of reporting the first. It must
        // not take that one's place: "broken installation" is not expected in any row.
        setErrorBoxFault([failing](ErrorBoxStep step) {
            if (step == failing) throw std::runtime_error("broken installation");
        });
        BoxAnswerer answerer;
        press();
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        QCOMPARE(answerer.seen().front().text, text);
        QCOMPARE(answerer.seen().front().caption, caption);
        QCOMPARE(answerer.seen().front().buttons, QStringList{QStringLiteral("OK")});

        // With the fault gone, a further press must give a second box, so the failed one has left
        // nothing behind that blocks the routing.
        setErrorBoxFault(nullptr);
        press();
        QCOMPARE(answerer.seen().size(), std::size_t(2));
        QVERIFY(m_window->isVisible());
        QVERIFY(m_window->isEnabled());
    }

    void noBoxAtAllGoesToStandardError() {
        m_message = "Socket Error # 10051\r\nNetwork is unreachable.";
        setErrorBoxFault([](ErrorBoxStep step) {
            // Only the last step fails, so text and caption have been made and can still be
            // written out.
            if (step == ErrorBoxStep::show) throw std::bad_alloc();
        });
        BoxAnswerer answerer;
        // Has to be in place before the press; it is ended by text() in the check below, so a
        // failure message of that check goes to the real standard error.
        CapturedStderr captured;
        press();
        // The line is the title, a colon and the message, closed by a line feed. The message keeps
        // its inner line break and already ends in a full stop.
        QCOMPARE(captured.text(),
                 QStringLiteral("udpchat: Socket Error # 10051\r\nNetwork is unreachable.\n"));
        QVERIFY(answerer.seen().empty());
        QVERIFY(m_window->isEnabled());
    }

    void ctrlCCopiesTheWholeBox() {
        QString copied;
        BoxAnswerer answerer;
        // showErrorBox blocks while the box is open, so the key has to be sent from this callback.
        answerer.setWhileOpen([&] {
            QWidget* box = QApplication::activeModalWidget();
            // A failure leaves only the callback; copied then stays empty and the comparison at
            // the end fails as well.
            QVERIFY(box);
            QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
            copied = QGuiApplication::clipboard()->text();
        });
        showErrorBox(EIdCouldNotBindSocket());
        QCOMPARE(copied, QStringLiteral("---------------------------\nudpchat\n"
                                        "---------------------------\n"
                                        "Could not bind socket. Address and port are already in "
                                        "use.\n---------------------------\nOK\n"
                                        "---------------------------\n"));
    }
};

UDPCHAT_QTEST_MAIN(ErrorRoutingTest)
#include "error_routing_test.moc"
