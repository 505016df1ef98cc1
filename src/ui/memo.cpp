#include "memo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "codepage.h"

namespace {

// Often enough for the eye, rarely enough that a flood costs one layout per frame.
constexpr int kFlushIntervalMs = 16;

bool isUserAction(QEvent::Type type) {
    switch (type) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::Drop:
            return true;
        default:
            return false;
    }
}

// A line break inside a received line is shown as a break within that line, so that one
// appended line stays one line of the box.
void appendDecoded(QString& out, std::string_view bytes) {
    const auto& table = cp1251DecodeTable();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            out += QChar(QChar::LineSeparator);
        } else {
            out += QChar(table[byte]);
        }
    }
}

QString blockText(const QTextBlock& block) {
    QString text = block.text();
    text.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
    return text;
}

}  // namespace

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { flushPendingNow(); });
}

void TMemo::setLines(const QStringList& lines) {
    m_pending.clear();
    m_pendingEnds.clear();
    m_flushTimer.stop();
    setPlainText(lines.join(QLatin1Char('\n')));
}

void TMemo::appendLine(std::string_view cp1251Bytes) {
    m_pending.append(cp1251Bytes);
    m_pendingEnds.push_back(m_pending.size());
    if (!m_flushTimer.isActive()) m_flushTimer.start();
}

void TMemo::flushPending() const { const_cast<TMemo*>(this)->flushPendingNow(); }

void TMemo::flushPendingNow() {
    m_flushTimer.stop();
    if (m_pendingEnds.empty()) return;

    QTextDocument* document = this->document();
    m_decoded.clear();
    if (document->lastBlock().length() > 1) m_decoded += QChar(QChar::ParagraphSeparator);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < m_pendingEnds.size(); ++i) {
        if (i) m_decoded += QChar(QChar::ParagraphSeparator);
        const std::size_t end = m_pendingEnds[i];
        appendDecoded(m_decoded, std::string_view(m_pending).substr(begin, end - begin));
        begin = end;
    }
    m_pending.clear();
    m_pendingEnds.clear();

    // The view keeps following the newest line as long as the user has not scrolled away.
    QScrollBar* bar = verticalScrollBar();
    const bool followEnd = bar->value() >= bar->maximum();
    const QTextCursor user = textCursor();
    const int userAnchor = user.anchor();
    const int userPosition = user.position();

    // Log lines are not the user's edits and must not be taken back by Undo.
    document->setUndoRedoEnabled(false);
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    end.insertText(m_decoded);
    document->setUndoRedoEnabled(true);

    // A caret at the very end would be carried along behind the new lines; the user's caret
    // and selection stay where the user left them.
    const QTextCursor moved = textCursor();
    if (moved.anchor() != userAnchor || moved.position() != userPosition) {
        QTextCursor restored(document);
        restored.setPosition(userAnchor);
        restored.setPosition(userPosition, QTextCursor::KeepAnchor);
        setTextCursor(restored);
    }
    if (followEnd) bar->setValue(bar->maximum());
}

int TMemo::lineCount() const {
    flushPending();
    const QTextDocument* document = this->document();
    int count = document->blockCount();
    if (document->lastBlock().length() <= 1) --count;
    return count;
}

QString TMemo::line(int index) const {
    flushPending();
    return blockText(document()->findBlockByNumber(index));
}

QStringList TMemo::lines() const {
    const int count = lineCount();
    QStringList result;
    result.reserve(count);
    QTextBlock block = document()->firstBlock();
    for (int i = 0; i < count; ++i, block = block.next()) result.append(blockText(block));
    return result;
}

QString TMemo::text() const {
    flushPending();
    return toPlainText();
}

bool TMemo::event(QEvent* event) {
    if (isUserAction(event->type())) flushPendingNow();
    return QPlainTextEdit::event(event);
}

bool TMemo::viewportEvent(QEvent* event) {
    if (isUserAction(event->type())) flushPendingNow();
    return QPlainTextEdit::viewportEvent(event);
}
