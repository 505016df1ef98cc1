/*
 * Builds the text handed to other programs, one UTF-16 unit for each byte and a newline between
 * lines. LogTextMime keeps a tracked range and makes the string in retrieveData, anew for each
 * request. When the document calls beforeChange, take() copies the range and stops tracking it,
 * and later requests are served from that copy.
 */
#include "log_text_mime.h"

#include <array>

#include "codepage.h"

namespace {

// Built on the first call and kept. CR, 0x0D, becomes U+240D; a byte still gives one unit, so
// sizes can be worked out from byte counts.
const std::array<QChar, 256>& shownTable() {
    static const std::array<QChar, 256> table = [] {
        std::array<QChar, 256> t{};
        const auto& decode = cp1251DecodeTable();
        for (int byte = 0; byte < 256; ++byte) {
            char16_t c = decode[static_cast<std::size_t>(byte)];
            if (byte < 0x20 && byte != '\t') c = static_cast<char16_t>(0x2400 + byte);
            if (byte == 0x7F) c = u'\u2421';
            t[static_cast<std::size_t>(byte)] = QChar(c);
        }
        return t;
    }();
    return table;
}

// Moves the caller's pointer past what it wrote and checks no bounds: the buffer must be sized
// beforehand.
void appendShown(QChar*& out, std::string_view bytes) {
    const auto& table = shownTable();
    for (const char byte : bytes) *out++ = table[static_cast<unsigned char>(byte)];
}

bool isText(const QString& mimeType) {
    return mimeType == QLatin1String("text/plain") ||
           mimeType == QLatin1String("text/plain;charset=utf-8");
}

}  // namespace

QString shownText(const LogDocument& document, LogPosition from, LogPosition to) {
    if (!(from < to)) return QString();
    const LogStore& store = document.store();
    const auto first = static_cast<std::size_t>(from.line);
    const auto count = static_cast<std::size_t>(to.line - from.line + 1);
    // One pass to size the result and one to fill it: copying a million lines stays a matter
    // of a few hundred milliseconds.
    qsizetype size = 0;
    store.forEachLine(first, count, [&size](std::string_view bytes) {
        size += static_cast<qsizetype>(bytes.size()) + 1;
    });
    // Each line was counted with a break, and the last has none. For lines abc and de, from column
    // 1 of the first to column 1 of the second: 7, less 2, less 1, leaves 4, which is bc, the
    // break and d.
    size -= 1 + from.column;
    size -=
        static_cast<qsizetype>(store.line(static_cast<std::size_t>(to.line)).size()) - to.column;
    QString text(size, Qt::Uninitialized);
    QChar* out = text.data();
    std::size_t index = first;
    store.forEachLine(first, count, [&](std::string_view bytes) {
        // The end is cut before the front, since both columns count from the line's start. On a
        // single line, columns 2 to 5 first leave 5 bytes, then 3.
        if (index == static_cast<std::size_t>(to.line))
            bytes = bytes.substr(0, static_cast<std::size_t>(to.column));
        if (index == first)
            bytes.remove_prefix(static_cast<std::size_t>(from.column));
        else
            *out++ = QChar(u'\n');
        appendShown(out, bytes);
        ++index;
    });
    return text;
}

QString shownText(const LogDocument::Text& text) {
    QString shown(static_cast<qsizetype>(text.characters()), Qt::Uninitialized);
    QChar* out = shown.data();
    const auto pieces = text.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) *out++ = QChar(u'\n');
        appendShown(out, pieces[i]);
    }
    return shown;
}

LogTextMime::LogTextMime(LogDocument& document, LogPosition from, LogPosition to) {
    m_range.from = from;
    m_range.to = to;
    // The hook and the document both hold addresses inside this object, so it must stay where it
    // is and untrack itself before it goes.
    m_range.beforeChange = [this] { take(); };
    document.track(&m_range);
}

LogTextMime::~LogTextMime() {
    if (m_range.document) m_range.document->untrack(&m_range);
}

void LogTextMime::take() {
    LogDocument* document = m_range.document;
    if (!document || m_taken) return;
    // Must read the range while the old text is still there. Turning the copy into a QString still
    // waits for a request.
    m_taken = document->textBetween(m_range.from, m_range.to);
    document->untrack(&m_range);
}

QStringList LogTextMime::formats() const {
    return {QStringLiteral("text/plain"), QStringLiteral("text/plain;charset=utf-8")};
}

bool LogTextMime::hasFormat(const QString& mimeType) const { return isText(mimeType); }

QVariant LogTextMime::retrieveData(const QString& mimeType, QMetaType type) const {
    Q_UNUSED(type);
    if (!isText(mimeType)) return QVariant();
    if (m_taken) return shownText(*m_taken);
    if (!m_range.document) return QString();
    return shownText(*m_range.document, m_range.from, m_range.to);
}
