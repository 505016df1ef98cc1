#include <QApplication>
#include <QScrollBar>
#include <QTextCursor>

#include "widget_test_support.h"

// The log box on its own, in a window of its own: what a user and the receive handler see.
class MemoTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TMemo> m_memo;

    // A user's keys: "|" is Enter, "^" goes to the very end (Ctrl+End), the rest is typed.
    void type(const QString& keys) {
        for (QChar c : keys) {
            if (c == QLatin1Char('|'))
                QTest::keyClick(m_memo.get(), Qt::Key_Return);
            else if (c == QLatin1Char('^'))
                QTest::keyClick(m_memo.get(), Qt::Key_End, Qt::ControlModifier);
            else
                QTest::keyClicks(m_memo.get(), QString(c));
        }
    }

  private slots:
    void init() {
        m_memo = std::make_unique<TMemo>();
        m_memo->resize(209, 200);
        m_memo->setLines({QStringLiteral("Memo1")});
        m_memo->show();
        m_memo->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(m_memo.get(), kPatienceMs));
    }
    void cleanup() { m_memo.reset(); }

    void newLinesGoAfterTheLastLine_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("after the stored line") << "" << QStringList{"Memo1", "one", "two"};
        QTest::newRow("after lines the user typed")
            << "^|typed" << QStringList{"Memo1", "typed", "one", "two"};
        QTest::newRow("into an empty last line left by Enter")
            << "^|" << QStringList{"Memo1", "one", "two"};
        QTest::newRow("typing in the middle of a line does not split it")
            << "ab" << QStringList{"abMemo1", "one", "two"};
    }
    void newLinesGoAfterTheLastLine() {
        QFETCH(QString, keys);
        QFETCH(QStringList, expected);
        type(keys);
        m_memo->appendLine("one");
        m_memo->appendLine("two");
        QCOMPARE(m_memo->lines(), expected);
        QCOMPARE(m_memo->lineCount(), expected.size());
        QCOMPARE(m_memo->line(expected.size() - 1), QStringLiteral("two"));
    }

    void emptyBoxGetsTheLineAsItsFirst() {
        m_memo->setLines({});
        QCOMPARE(m_memo->lineCount(), 0);
        m_memo->appendLine("first");
        QCOMPARE(m_memo->lines(), QStringList{"first"});
        QCOMPARE(m_memo->text(), QStringLiteral("first"));
    }

    void showsWindows1251() {
        m_memo->appendLine("\xEF\xF0\xE8\xF8\xB8\xEB \xC0\xFF \x22q\x22");
        QCOMPARE(m_memo->line(1), QString::fromUtf8("пришёл Ая \"q\""));
    }

    void aLineBreakInsideALineKeepsItOneLine_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("CR LF") << QByteArray("a\r\nb");
        QTest::newRow("LF alone") << QByteArray("a\nb");
        QTest::newRow("CR alone") << QByteArray("a\rb");
    }
    void aLineBreakInsideALineKeepsItOneLine() {
        QFETCH(QByteArray, bytes);
        m_memo->appendLine(std::string_view(bytes.constData(), bytes.size()));
        m_memo->appendLine("next");
        QCOMPARE(m_memo->lines(), (QStringList{"Memo1", "a\nb", "next"}));
    }

    void linesReachTheViewWithoutBeingRead() {
        m_memo->appendLine("shown");
        QTRY_COMPARE_WITH_TIMEOUT(m_memo->toPlainText(), QStringLiteral("Memo1\nshown"),
                                  kPatienceMs);
    }

    void aKeyActsOnTheLinesAlreadyAppended() {
        m_memo->appendLine("waiting");
        QTest::keyClick(m_memo.get(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(m_memo.get(), "!");
        QCOMPARE(m_memo->lines(), (QStringList{"Memo1", "waiting!"}));
    }

    void userCaretStaysWhereTheUserLeftIt() {
        type("^");
        m_memo->appendLine("log");
        QCOMPARE(m_memo->lineCount(), 2);
        type("x");
        QCOMPARE(m_memo->lines(), (QStringList{"Memo1x", "log"}));
    }

    void undoNeverTakesBackLogLines() {
        type("^ typed");
        m_memo->appendLine("log line");
        QCOMPARE(m_memo->lineCount(), 2);
        for (int i = 0; i < 10; ++i) QTest::keyClick(m_memo.get(), Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(m_memo->lines().contains(QStringLiteral("log line")));
        type("^|after");
        QCOMPARE(m_memo->lines().last(), QStringLiteral("after"));
    }

    void viewFollowsTheNewestLineUnlessScrolledAway() {
        QScrollBar* bar = m_memo->verticalScrollBar();
        for (int i = 0; i < 200; ++i) m_memo->appendLine("line " + std::to_string(i));
        QCOMPARE(m_memo->lineCount(), 201);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        bar->setValue(0);
        for (int i = 0; i < 50; ++i) m_memo->appendLine("more");
        QCOMPARE(m_memo->lineCount(), 251);
        QCOMPARE(bar->value(), 0);
    }

    void longLinesWrapAndNoScrollBarShows() {
        m_memo->appendLine(std::string(2000, 'w') + " " + std::string(50, 'v'));
        QCOMPARE(m_memo->lineCount(), 2);
        QCOMPARE(m_memo->horizontalScrollBar()->maximum(), 0);
        QVERIFY(!m_memo->horizontalScrollBar()->isVisible());
        QVERIFY(!m_memo->verticalScrollBar()->isVisible());
    }

    void keysScrollTheViewWithoutScrollBars() {
        for (int i = 0; i < 200; ++i) m_memo->appendLine("line");
        QScrollBar* bar = m_memo->verticalScrollBar();
        bar->setValue(0);
        QTest::keyClick(m_memo.get(), Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(m_memo.get(), Qt::Key_End, Qt::ControlModifier);
        QVERIFY(bar->value() > 0);
        QVERIFY(m_memo->viewport()->rect().contains(m_memo->cursorRect()));
    }
};

UDPCHAT_QTEST_MAIN(MemoTest)
#include "memo_test.moc"
