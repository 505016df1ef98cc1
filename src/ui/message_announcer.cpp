#include "message_announcer.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include "codepage.h"
#include "log_lines.h"

namespace {

// Control bytes are spoken as a pause, not as their names.
QString spokenText(std::string_view cp1251Bytes) {
    QString text = QString::fromStdU16String(cp1251ToUtf16(cp1251Bytes));
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = QLatin1Char(' ');
    text = text.trimmed();
    return text.isEmpty() ? MessageAnnouncer::tr("empty message") : text;
}

#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
// Before the toolkit had announcements, a notification shown is what readers speak of an
// object the focus is not in: the announcer is one, named by what is to be said, and each
// utterance shows it anew.
class AnnouncerAccessible : public QAccessibleObject {
  public:
    explicit AnnouncerAccessible(MessageAnnouncer* announcer) : QAccessibleObject(announcer) {}

    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(announcer()->window());
    }
    QAccessibleInterface* child(int /*index*/) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface* /*child*/) const override { return -1; }
    QString text(QAccessible::Text type) const override {
        return type == QAccessible::Name ? announcer()->utterance() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override { return {}; }

  private:
    MessageAnnouncer* announcer() const { return static_cast<MessageAnnouncer*>(object()); }
};

QAccessibleInterface* announcerInterface(const QString& className, QObject* object) {
    if (className != QLatin1String("MessageAnnouncer")) return nullptr;
    return new AnnouncerAccessible(static_cast<MessageAnnouncer*>(object));
}
#endif

}  // namespace

MessageAnnouncer::MessageAnnouncer(QWidget* window) : QObject(window), m_window(window) {
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    [[maybe_unused]] static const bool installed =
        (QAccessible::installFactory(announcerInterface), true);
#endif
    setObjectName(QStringLiteral("Announcer"));
    m_clock.start();
    m_due.setSingleShot(true);
    connect(&m_due, &QTimer::timeout, this, &MessageAnnouncer::speakDue);
    window->installEventFilter(this);
    for (int n = 1; n <= kRecent; ++n) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_0 + n)), window);
        connect(shortcut, &QShortcut::activated, this, [this, n] { sayRecent(n); });
    }
}

AnnouncementPace::Time MessageAnnouncer::now() const {
    return AnnouncementPace::Time(m_clock.elapsed());
}

void MessageAnnouncer::received(std::string_view senderAddress, std::uint16_t senderPort,
                                std::uint64_t length, std::string_view text) {
    if (!QAccessible::isActive()) return;
    m_newest = (m_newest + 1) % kRecent;
    Message& message = m_recent[static_cast<std::size_t>(m_newest)];
    message.senderAddress.assign(senderAddress);
    message.senderPort = senderPort;
    message.length = length;
    message.text.assign(text);
    if (m_held < kRecent) ++m_held;

    if (!m_window->isActiveWindow()) return;
    if (const auto wait = m_pace.arrived(now())) m_due.start(int(wait->count()));
}

void MessageAnnouncer::speakDue() {
    const AnnouncementPace::Due due = m_pace.due(now());
    if (due.wait) {
        m_due.start(int(due.wait->count()));
        return;
    }
    if (due.messages == 0 || !m_window->isActiveWindow()) return;
    const QString newest = spokenText(m_recent[static_cast<std::size_t>(m_newest)].text);
    say(due.messages == 1
            ? newest
            : tr("%n new messages. The last one: %1", nullptr, due.messages).arg(newest));
}

void MessageAnnouncer::sayRecent(int n) {
    if (n < 1 || n > m_held) {
        say(tr("No message %1").arg(n));
    } else {
        const Message& message =
            m_recent[static_cast<std::size_t>((m_newest - (n - 1) + kRecent) % kRecent)];
        say(spokenText(senderLine(message.senderAddress, message.senderPort, message.length)) +
            QStringLiteral(": ") + spokenText(message.text));
    }
    m_pace.spoke(now());
}

void MessageAnnouncer::say(const QString& text) {
    m_utterance = text;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent event(m_window, text);
    QAccessible::updateAccessibility(&event);
#else
    // Readers that keep the names they have read (Orca 48) learn the new one first; none
    // speaks a name change of an object the focus is not in.
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
#endif
}

bool MessageAnnouncer::eventFilter(QObject* watched, QEvent* event) {
    // Nothing of what came is spoken once the user has gone to another window; the taskbar
    // tells of it instead.
    if (watched == m_window && event->type() == QEvent::WindowDeactivate) {
        m_pace.forget();
        m_due.stop();
    }
    return QObject::eventFilter(watched, event);
}
