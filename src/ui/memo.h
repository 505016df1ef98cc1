#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The log box. Everything outside this class uses only the members declared here (and what
// every QWidget has), so that the box underneath can change without its users noticing.
//
// An ordinary editable box: Enter starts a new line, Tab moves the focus on, long lines
// wrap at the box's width, no scroll bars (the view still follows the caret and the keys).
// Appended lines are not shown one by one: they wait in a buffer and go into the view
// together, at screen rate at most, and at once before anyone reads the lines or the user
// acts on the box.
class TMemo : public QPlainTextEdit {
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

  protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    // Logically const: the text is the same before and after, only the buffer moves.
    void flushPending() const;
    void flushPendingNow();

    std::string m_pending;                   // the waiting lines' bytes, back to back
    std::vector<std::size_t> m_pendingEnds;  // where each waiting line ends in m_pending
    QString m_decoded;                       // reused for every flush
    QTimer m_flushTimer;
};
