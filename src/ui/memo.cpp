/*
 * Passes the log box's calls on to the view beneath, but leaves one empty last line out of count
 * and list.
 */
#include "memo.h"

#include "log_view_accessible.h"

TMemo::TMemo(QWidget* parent) : LogView(parent) { installLogAccessibility(); }

void TMemo::setLines(const QStringList& lines) { LogView::setLines(lines); }

void TMemo::appendLine(std::string_view cp1251Bytes) { LogView::appendLine(cp1251Bytes); }

int TMemo::lineCount() const {
    const int count = LogView::lineCount();
    // Drops one line at most: "a" and two empty lines give 2.
    return lineBytes(count - 1).empty() ? count - 1 : count;
}

QString TMemo::line(int index) const { return LogView::line(index); }

QStringList TMemo::lines() const {
    QStringList all = LogView::lines();
    // Compares with the trimmed count, so both agree.
    if (all.size() > lineCount()) all.removeLast();
    return all;
}

QString TMemo::text() const { return LogView::text(); }
