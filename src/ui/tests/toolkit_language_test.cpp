#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>

#include "log_lines.h"
#include "widget_test_support.h"

// The real window in the session's language (run once in ru_RU.UTF-8 and once in C, see
// with_locale.py): the toolkit's own texts in that language, the program's own as they are.
namespace {

bool russianSession() { return QLocale().language() == QLocale::Russian; }

bool hasCyrillic(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
}

QStringList menuTexts(QLineEdit* box) {
    std::unique_ptr<QMenu> menu(box->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text();
    return texts;
}

}  // namespace

class ToolkitLanguageTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;

  private slots:
    void init() { m_form = showTestForm(); }
    void cleanup() { m_form.reset(); }

    void theTextBoxesMenusAreInTheSessionsLanguage_data() {
        QTest::addColumn<QString>("box");
        QTest::newRow("the message box") << "Edit1";
        QTest::newRow("the host box") << "Edit2";
        QTest::newRow("the remote port's text") << "CSpinEdit2";
    }
    void theTextBoxesMenusAreInTheSessionsLanguage() {
        QFETCH(QString, box);
        QLineEdit* text = textPartOf(m_form->findChild<QWidget*>(box));
        QVERIFY(text);
        QStringList names;
        QStringList shortcuts;
        for (const QString& item : menuTexts(text)) {
            names << item.section(QLatin1Char('\t'), 0, 0);
            shortcuts << item.section(QLatin1Char('\t'), 1);
        }
        // The shortcuts as the platform's key bindings write them, in every language.
        QCOMPARE(shortcuts.size(), 7);
        QCOMPARE(shortcuts.first(), QStringLiteral("Ctrl+Z"));
        QCOMPARE(shortcuts.count(QString()), 1);  // Delete's
        if (!russianSession()) {
            QCOMPARE(names, (QStringList{"&Undo", "&Redo", "Cu&t", "&Copy", "&Paste", "Delete",
                                         "Select All"}));
            return;
        }
        QVERIFY2(QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) +
                               QStringLiteral("/qtbase_ru.qm")),
                 "the toolkit's translations (qt6-translations-l10n) are not installed");
        for (const QString& name : names) QVERIFY2(hasCyrillic(name), qPrintable(name));
    }

    void theProgramsOwnTextsAreTheSameInEveryLanguage() {
        QCOMPARE(m_form->windowTitle(), QStringLiteral("Form1"));
        QCOMPARE(m_form->Button2->text(), QStringLiteral("send udp"));
        QCOMPARE(m_form->Memo1->lines(), QStringList{"Memo1"});
        QCOMPARE(m_form->Edit1->text(), QStringLiteral("Edit1"));
        QCOMPARE(m_form->Edit2->text(), QStringLiteral("255.255.255.255"));
        QCOMPARE(m_form->CSpinEdit2->Value(), 7000);
        QCOMPARE(QAccessible::queryAccessibleInterface(m_form->Memo1)->text(QAccessible::Name),
                 QStringLiteral("Log"));

        PlainUdpSocket sender;
        sender.sendTo("127.0.0.1", 7000, bytesOf("hello"));
        QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo1->lineCount(), 3, kPatienceMs);
        QCOMPARE(m_form->Memo1->line(1), fromCp1251(senderLine("127.0.0.1", sender.port(), 5)));
        QCOMPARE(m_form->Memo1->line(2), fromCp1251(textLine(bytesOf("hello"))));

        // With only loopback here, the default broadcast cannot be sent: the error box's text and
        // caption are the program's own, its button the toolkit's.
        BoxAnswerer answerer;
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t{1}, kPatienceMs);
        verifyErrorBox(answerer.seen().front(),
                       QStringLiteral("Socket Error # 10051\r\nNetwork is unreachable."));
    }
};

UDPCHAT_QTEST_MAIN(ToolkitLanguageTest)
#include "toolkit_language_test.moc"
