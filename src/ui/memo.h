#pragma once

#include <QString>
#include <QStringList>
#include <string_view>

#include "log_view.h"

// The log box, as the window and its tests know it: the members declared here, in the window's
// terms (lines without the empty one a final line break leaves), over the log view beneath.
// The view stays a public base, as the toolkit needs of a widget (casts, lookups by type,
// focus chains); nothing here hides it.
//
// An ordinary editable box: Enter starts a new line, Tab moves the focus on, long lines
// wrap at the box's width, no scroll bars (the view still follows the caret, the keys and the
// wheel). The user's edits can be undone; appended lines are not part of that.
// It holds its lines as Windows-1251 bytes and decodes only what is on screen, so a log of
// millions of lines stays small and every append costs the same.
class TMemo : public LogView {
    Q_OBJECT

  public:
    explicit TMemo(QWidget* parent = nullptr);

    // Replaces the whole content, as the window's stored description does once.
    void setLines(const QStringList& lines);

    // One new last line, given as Windows-1251 bytes and shown decoded. An empty last line
    // (say, after the user pressed Enter at the end) is filled rather than followed.
    void appendLine(std::string_view cp1251Bytes);

    // The lines as the box holds them: the user's and the appended ones. A last line left
    // empty by a final line break is not counted, so an empty box has no lines.
    int lineCount() const;
    QString line(int index) const;
    QStringList lines() const;
    // The whole text, lines separated by "\n".
    QString text() const;
};
