/*
 * Checks the window as it stands right after opening: place, texts, fonts, accessible names, tab
 * order, hints and scroll bars, and how the controls first react to input. A fresh form is built
 * for every test and data row, with the focus in the log, and the tests that move by Tab count
 * from there. Most tables name a control by its object name, which the test looks up with
 * findChild. The style, the clipboard and the tool tip belong to the whole application and outlive
 * a form, so tests that use them set or restore them themselves.
 */
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>

#include "cspin_edit.h"
#include "memo.h"
#include "widget_test_support.h"

class Form1DefaultsTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;

    QWidget* focused() const { return QApplication::focusWidget(); }
    // Gives the place relative to the form and not to the direct parent, because the controls may
    // sit deeper inside a scroll area. The control has to be a descendant of the form.
    QRect placeInClient(QWidget* control) const {
        return QRect(control->mapTo(m_form.get(), QPoint(0, 0)), control->size());
    }

  private slots:
    void init() { m_form = showTestForm(); }
    void cleanup() { m_form.reset(); }

    void firstFocusIsTheLog() { QCOMPARE(focused(), m_form->Memo1); }

    void window() {
        QCOMPARE(m_form->windowTitle(), QStringLiteral("Form1"));
        // The stored position is that of the outer frame, so it is compared with frameGeometry()
        // and not with the client's place.
        QCOMPARE(m_form->frameGeometry().topLeft(), QPoint(194, 223));
        // The stored outer size counts the frame; where the platform tells no frame, the
        // client keeps the stored client size.
        const QSize frame = m_form->frameGeometry().size() - m_form->size();
        // The stored sizes differ by 8 by 34 pixels of frame. Where the real frame is of another
        // size, the client gives way so that the outer size stays 336 by 480; this is waited for,
        // as a frame may be reported only after the window is shown.
        if (frame.isEmpty())
            QCOMPARE(m_form->size(), QSize(328, 446));
        else
            QTRY_COMPARE(m_form->frameGeometry().size(), QSize(336, 480));
        // Given once the first frame is out. Each size the window manager asks for is decoded,
        // none scaled from another.
        QTRY_VERIFY(!m_form->windowIcon().isNull());
        QCOMPARE(QApplication::windowIcon().availableSizes(),
                 QList<QSize>({QSize(16, 16), QSize(32, 32), QSize(48, 48)}));
    }

    void standInFontKeepsTheDesignTextHeight() {
        // Two different measures: 13 is the line height, ascent and descent together, while 11 is
        // the nominal size of the font. A font may match one and miss the other.
        QCOMPARE(QFontMetrics(m_form->font()).height(), 13);
        QCOMPARE(QFontInfo(m_form->font()).pixelSize(), 11);
        // The controls take over the form's font, so one comparison stands for the boxes that set
        // none.
        QCOMPARE(m_form->Edit2->font(), m_form->font());
    }

    void texts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("log holds one line") << "Memo1"
                                            << "Memo1";
        QTest::newRow("message box") << "Edit1"
                                     << "Edit1";
        QTest::newRow("local port box") << "CSpinEdit1"
                                        << "7000";
        QTest::newRow("remote port box") << "CSpinEdit2"
                                         << "7000";
        QTest::newRow("host box") << "Edit2"
                                  << "255.255.255.255";
        QTest::newRow("button caption") << "Button2"
                                        << "send udp";
    }
    void texts() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QWidget* control = m_form->findChild<QWidget*>(name);
        QVERIFY(control);
        // The log is asked first, for its lines; then textPartOf() finds the line edit of a text
        // box or a spin box. What is left can only be the button, whose caption is compared.
        if (auto* memo = qobject_cast<TMemo*>(control))
            QCOMPARE(memo->lines(), QStringList{text});
        else if (QLineEdit* edit = textPartOf(control))
            QCOMPARE(edit->text(), text);
        else
            QCOMPARE(qobject_cast<QPushButton*>(control)->text(), text);
    }

    void geometry_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("place");
        // Height 0: the full height of the client area, whatever it is.
        QTest::newRow("log on the left, full client height") << "Memo1" << QRect(0, 0, 209, 0);
        QTest::newRow("message box") << "Edit1" << QRect(224, 96, 73, 21);
        // Both port boxes are 22 pixels high, one more than the message and host boxes.
        QTest::newRow("local port box") << "CSpinEdit1" << QRect(224, 40, 73, 22);
        QTest::newRow("remote port box") << "CSpinEdit2" << QRect(224, 72, 73, 22);
        QTest::newRow("host box") << "Edit2" << QRect(224, 120, 89, 21);
        QTest::newRow("button") << "Button2" << QRect(224, 152, 75, 25);
    }
    void geometry() {
        QFETCH(QString, name);
        QFETCH(QRect, place);
        QWidget* control = m_form->findChild<QWidget*>(name);
        QVERIFY(control);
        // The client height depends on the frame of the platform, so it is filled in from the live
        // form.
        if (place.height() == 0) place.setHeight(m_form->height());
        QCOMPARE(placeInClient(control), place);
    }

    void accessibleNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<int>("role");
        // The empty name has no parts to walk through, so the lookup stays at the form itself.
        QTest::newRow("window by its title") << ""
                                             << "Form1" << int(QAccessible::Window);
        QTest::newRow("log") << "Memo1"
                             << "Log" << int(QAccessible::EditableText);
        QTest::newRow("message box") << "Edit1"
                                     << "Message" << int(QAccessible::EditableText);
        QTest::newRow("local port box by its hint") << "CSpinEdit1"
                                                    << "local port" << int(QAccessible::SpinBox);
        QTest::newRow("remote port box by its hint") << "CSpinEdit2"
                                                     << "remote port" << int(QAccessible::SpinBox);
        QTest::newRow("host box") << "Edit2"
                                  << "Host" << int(QAccessible::EditableText);
        QTest::newRow("button by its caption") << "Button2"
                                               << "send udp" << int(QAccessible::Button);
        // A path: first the box, then the child "up" inside it. Both spin boxes have a child of
        // that name, so the name alone would not say which one is meant.
        QTest::newRow("up arrow of the local port box")
            << "CSpinEdit1/up"
            << "Increase local port" << int(QAccessible::Button);
        QTest::newRow("down arrow of the local port box")
            << "CSpinEdit1/down"
            << "Decrease local port" << int(QAccessible::Button);
        QTest::newRow("up arrow of the remote port box")
            << "CSpinEdit2/up"
            << "Increase remote port" << int(QAccessible::Button);
        QTest::newRow("down arrow of the remote port box")
            << "CSpinEdit2/down"
            << "Decrease remote port" << int(QAccessible::Button);
    }
    void accessibleNames() {
        QFETCH(QString, name);
        QFETCH(QString, spoken);
        QFETCH(int, role);
        QWidget* control = m_form.get();
        // Each part is searched below the control found for the part before it.
        for (const QString& part : name.split(u'/', Qt::SkipEmptyParts))
            control = control->findChild<QWidget*>(part);
        QVERIFY(control);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
        QVERIFY(face && face->isValid());
        QCOMPARE(face->text(QAccessible::Name), spoken);
        // The log's own role is the log view's business; it must still be a text of some kind.
        if (name != QLatin1String("Memo1")) QCOMPARE(int(face->role()), role);
        // Reachable by walking the tree down from the application, as a screen reader does.
        QAccessibleInterface* parent = face->parent();
        QVERIFY(parent);
        // indexOfChild() gives -1 if the parent does not list the control, in which case a walk
        // from above would miss it although the control knows its parent.
        QVERIFY(parent->indexOfChild(face) >= 0);
    }

    void everyControlThatTakesTheFocusHasAName() {
        for (QWidget* control : m_form->findChildren<QWidget*>()) {
            // Controls that Tab cannot reach or that are hidden inside the form are passed over. A
            // disabled control is still checked, since disabling leaves its focus policy as it is.
            if (!(control->focusPolicy() & Qt::TabFocus) || !control->isVisibleTo(m_form.get()))
                continue;
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
            // The object name goes into the failure message, because the loop has no data rows
            // that would tell which control it was.
            QVERIFY2(face && !face->text(QAccessible::Name).isEmpty(),
                     qPrintable(control->objectName()));
        }
    }

    // The default texts show whole at the stand-in font: no box scrolls its text sideways,
    // and the text lies inside the frame and left of the arrows.
    // So in each style Debian ships that is installed here, the window's own or one the user
    // picks (QT_STYLE_OVERRIDE): their frames and paddings differ.
    void defaultTextsShowWhole_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("style");
        const QStringList installed = QStyleFactory::keys();
        // The empty string keeps the style the application already has. A style that is not
        // installed gives no rows, so the number of rows depends on the machine.
        for (const char* style : {"", "Fusion", "Windows", "Adwaita", "Adwaita-Dark"}) {
            if (*style && !installed.contains(QLatin1String(style), Qt::CaseInsensitive)) continue;
            for (const char* name : {"Edit1", "CSpinEdit1", "CSpinEdit2", "Edit2"})
                QTest::addRow("%s, %s", name, *style ? style : "default style") << name << style;
        }
    }
    void defaultTextsShowWhole() {
        QFETCH(QString, name);
        QFETCH(QString, style);
        const QString before = QApplication::style()->name();
        // The style is set for the whole application, and a failed check returns early, so only a
        // guard brings it back in every case before the next row.
        const auto restore = qScopeGuard([&before] { QApplication::setStyle(before); });
        if (!style.isEmpty()) {
            // As at a start with QT_STYLE_OVERRIDE: the window built in that style.
            m_form.reset();
            // The old window is destroyed first and the new one built afterwards, so no control
            // carries over sizes or margins from the previous style.
            QApplication::setStyle(style);
            // An unknown style name leaves the old style in place; without this check the row
            // would quietly test the wrong one.
            QCOMPARE(QApplication::style()->name(), style.toLower());
            m_form = showTestForm();
        }
        QWidget* control = m_form->findChild<QWidget*>(name);
        QLineEdit* box = textPartOf(control);
        QVERIFY(box);
        // In the box's own pixels, also where the text lies in a spin box's text part. The
        // frame is the line the style draws: Adwaita counts rounding and padding into its
        // frame width of 3, while it draws one pixel, and Windows draws two.
        const int frame = std::min(
            control->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, control), 2);
        // The limit for the text: the inner edge of the frame in a plain box, the left edge of the
        // up arrow in a spin box. A plain box 73 wide with a frame of 2 gives 71.
        int right = control->width() - frame;
        if (auto* spin = qobject_cast<TCSpinEdit*>(control)) right = spin->upButton()->x();
        // Zero for a plain box, which is its own text part; in a spin box it is the distance from
        // the box's left edge to its text part.
        const int offset = box->mapTo(control, QPoint(0, 0)).x();
        // The caret rectangle is wider than the place it marks, so its middle is used, moved into
        // the coordinates of the outer control.
        const auto caretX = [box, offset] {
            const QRect caret = box->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            return offset + caret.x() + caret.width() / 2;
        };
        // As the box opens: the caret after the text, the text scrolled as that needs.
        box->repaint();
        // Taken before the cursor is moved: if the text were too wide, the box would now be
        // scrolled to show its end.
        const int end = caretX();
        box->setCursorPosition(0);
        const int start = caretX();  // still at the same scroll
        box->repaint();
        // The repaint lets the box scroll to the caret. Had the start been out of sight, the caret
        // would now stand elsewhere than before.
        QCOMPARE(caretX(), start);  // showing the start needed no scrolling back
        box->setCursorPosition(box->text().size());
        // Ties the two caret places to the font: their distance must be the text's full width, or
        // the limits checked next would say nothing about the text.
        QCOMPARE(end - start, QFontMetrics(box->font()).horizontalAdvance(box->text()));
        QVERIFY2(start >= frame, qPrintable(QString::number(start)));
        // The pen's place after the last character, so its ink ends before the frame.
        QVERIFY2(end <= right, qPrintable(QStringLiteral("%1 of %2").arg(end).arg(right)));
    }

    void buttonCaptionShowsWhole() {
        QPushButton* button = m_form->Button2;
        QStyleOptionButton option;
        // initFrom() fills in size, state and font but not the caption, which is therefore set on
        // its own.
        option.initFrom(button);
        option.text = button->text();
        const QRect contents =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        QVERIFY(QFontMetrics(button->font()).horizontalAdvance(button->text()) <= contents.width());
    }

    void spinArrowsSitInsideTheBoxAtItsRightEnd() {
        const QRect box = m_form->CSpinEdit2->rect();
        QToolButton* up = m_form->CSpinEdit2->upButton();
        QToolButton* down = m_form->CSpinEdit2->downButton();
        QVERIFY(box.contains(up->geometry()));
        QVERIFY(box.contains(down->geometry()));
        // bottom() and top() name the last and first pixel rows, so "less than" means that the
        // arrows share no row.
        QVERIFY(up->geometry().bottom() < down->geometry().top());
        // Both are last pixel columns, so the difference is the free space right of the arrow,
        // three pixels at most.
        QVERIFY(box.right() - up->geometry().right() <= 3);
    }

    // Both rows start in the log and end there after five keys, a full round. CSpinEdit1 is in
    // neither list because it is disabled.
    void tabOrder_data() {
        QTest::addColumn<bool>("backwards");
        QTest::addColumn<QStringList>("visited");
        QTest::newRow("Tab goes round, passing over the disabled box")
            << false << QStringList{"Edit1", "CSpinEdit2", "Edit2", "Button2", "Memo1"};
        QTest::newRow("Shift+Tab goes the other way")
            << true << QStringList{"Button2", "Edit2", "CSpinEdit2", "Edit1", "Memo1"};
    }
    void tabOrder() {
        QFETCH(bool, backwards);
        QFETCH(QStringList, visited);
        QCOMPARE(focused(), m_form->Memo1);
        QStringList seen;
        for (int i = 0; i < visited.size(); ++i) {
            // Qt reports Shift+Tab as a key of its own, Backtab, so a plain Tab with the Shift
            // modifier would not be the same event.
            if (backwards)
                QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
            else
                QTest::keyClick(focused(), Qt::Key_Tab);
            seen << focused()->objectName();
        }
        QCOMPARE(seen, visited);
        QCOMPARE(m_form->Memo1->lines(), QStringList{"Memo1"});  // no tab was typed
    }

    void hints_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // The only row with a hint on show. The local port box has one set too, but must not show
        // it while it is disabled.
        QTest::newRow("remote port box shows its hint") << "CSpinEdit2"
                                                        << "remote port";
        QTest::newRow("disabled local port box shows none") << "CSpinEdit1"
                                                            << "";
        QTest::newRow("log shows none") << "Memo1"
                                        << "";
        QTest::newRow("message box shows none") << "Edit1"
                                                << "";
        QTest::newRow("host box shows none") << "Edit2"
                                             << "";
        QTest::newRow("button shows none") << "Button2"
                                           << "";
    }
    void hints() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        // A tip from the row before may still be fading out, and would make a row that expects
        // none fail.
        QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), kPatienceMs);
        QWidget* control = m_form->findChild<QWidget*>(name);
        const QPoint at = control->rect().center();
        // Sent directly instead of resting the mouse on the control, which saves the hover delay.
        // The event carries the point twice, within the control and on the screen.
        QHelpEvent request(QEvent::ToolTip, at, control->mapToGlobal(at));
        QApplication::sendEvent(control, &request);
        if (shown.isEmpty()) {
            QVERIFY(!QToolTip::isVisible());
        } else {
            QVERIFY(QToolTip::isVisible());
            QCOMPARE(QToolTip::text(), shown);
        }
        // The tip belongs to the application, not to the form, so it would stay up into the next
        // row.
        QToolTip::hideText();
    }

    void localPortBoxIsInert() {
        TCSpinEdit* box = m_form->CSpinEdit1;
        QVERIFY(!box->isEnabled());
        QCOMPARE(box->toolTip(), QStringLiteral("local port"));
        // Five pixels from the left edge is in the text part, clear of the arrows.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QVERIFY(focused() != box);
        QApplication::clipboard()->setText(QStringLiteral("123"));
        // Keys go to the box itself here, not to focused(), because the disabled box cannot hold
        // the focus.
        QTest::keyClicks(box, "123");
        QTest::keyClick(box, Qt::Key_Up);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        QTest::mouseClick(box->upButton(), Qt::LeftButton);
        QTest::mouseClick(box->downButton(), Qt::LeftButton);
        QCOMPARE(box->text(), QStringLiteral("7000"));
    }

    void logTakesTypingAndEnter() {
        // Puts the caret behind the last character of the log, so that Enter begins a second line
        // and does not split the first.
        QTest::keyClick(focused(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(focused(), Qt::Key_Return);
        QTest::keyClicks(focused(), "typed");
        QCOMPARE(m_form->Memo1->lines(), (QStringList{"Memo1", "typed"}));
        QCOMPARE(focused(), m_form->Memo1);
    }

    void tabInTheLogMovesToTheMessageBox() {
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused(), m_form->Edit1);
        QCOMPARE(m_form->Memo1->text(), QStringLiteral("Memo1"));
    }

    void autoSelect_data() {
        QTest::addColumn<bool>("byMouse");
        QTest::addColumn<QString>("selected");
        // "Edit1" is the content of the box here, which happens to equal its object name.
        QTest::newRow("entering by Tab selects the whole text") << false << "Edit1";
        QTest::newRow("a click in the text selects nothing") << true << "";
    }
    void autoSelect() {
        QFETCH(bool, byMouse);
        QFETCH(QString, selected);
        if (byMouse)
            QTest::mouseClick(m_form->Edit1, Qt::LeftButton, {}, QPoint(4, 10));
        else
            QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused(), m_form->Edit1);
        QCOMPARE(m_form->Edit1->selectedText(), selected);
    }

    void enterElsewhereDoesNotPressTheButton() {
        QVERIFY(!m_form->Button2->isDefault());
        // An auto-default button can become the default one when the focus moves, so both
        // properties have to be off for Enter to leave it alone.
        QVERIFY(!m_form->Button2->autoDefault());
        int presses = 0;
        connect(m_form->Button2, &QPushButton::clicked, this, [&] { ++presses; });
        // The focus is moved off the log first, since the log would take Enter as text.
        m_form->Edit1->setFocus();
        QTest::keyClick(focused(), Qt::Key_Return);
        QTest::keyClick(focused(), Qt::Key_Escape);
        QCOMPARE(presses, 0);
    }

    void scrollBars_data() {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<bool>("horizontal");
        QTest::addColumn<bool>("vertical");
        QTest::newRow("stored size: none") << QSize(328, 446) << false << false;
        // The smallest client that holds all controls: the host box ends at 224 + 89 = 313 and the
        // button at 152 + 25 = 177. One pixel less in either direction brings up a bar.
        QTest::newRow("just wide and high enough: none") << QSize(313, 177) << false << false;
        QTest::newRow("narrower than 313: horizontal") << QSize(312, 446) << true << false;
        // The vertical bar takes its width from the 328 pixels, and 313 of them must remain, so
        // the horizontal bar stays away only while the vertical one is at most 15 pixels wide.
        QTest::newRow("lower than 177: vertical") << QSize(328, 176) << false << true;
        QTest::newRow("both too small: both") << QSize(200, 100) << true << true;
    }
    void scrollBars() {
        QFETCH(QSize, client);
        QFETCH(bool, horizontal);
        QFETCH(bool, vertical);
        m_form->resize(client);
        auto* area = m_form->findChild<QScrollArea*>();
        // Waits until the new size has reached the scroll area: viewport and vertical bar together
        // must fill the client width. Before that the bars may still show the state of the old
        // size.
        QTRY_COMPARE(
            area->viewport()->width() + (vertical ? area->verticalScrollBar()->width() : 0),
            client.width());
        QTRY_COMPARE(area->horizontalScrollBar()->isVisible(), horizontal);
        QTRY_COMPARE(area->verticalScrollBar()->isVisible(), vertical);
        // The log keeps its width and fills the height it is given, scrolling with the rest
        // only when the client is lower than the controls need.
        QCOMPARE(m_form->Memo1->width(), 209);
        // At 446 high the log fills the whole viewport; at 100 high it stays at 177, the lower
        // edge of the button, and scrolls.
        QCOMPARE(m_form->Memo1->height(), qMax(area->viewport()->height(), 177));
    }
};

UDPCHAT_QTEST_MAIN(Form1DefaultsTest)
#include "form1_defaults_test.moc"
