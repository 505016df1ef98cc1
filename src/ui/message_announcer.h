#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "announcement_pace.h"

class QWidget;

// Tells a screen reader of the messages that come while the window is active, as a messenger
// does: each one by its text as it comes; a stream at most once a second, by how many came
// and the newest. Alt+1 to Alt+9 say one of the nine newest again, with its sender.
//
// Costs the receive path nothing while no screen reader listens; while one does, a datagram
// costs a copy of its text into a slot of the nine.
class MessageAnnouncer : public QObject {
    Q_OBJECT

  public:
    static constexpr int kRecent = 9;

    explicit MessageAnnouncer(QWidget* window);

    // A datagram has been logged: its sender, its length and its text (the payload up to its
    // first zero byte), as Windows-1251 bytes.
    void received(std::string_view senderAddress, std::uint16_t senderPort, std::uint64_t length,
                  std::string_view text);

    // Says the `n`th newest message (1: the newest) with its sender line.
    void sayRecent(int n);

    QWidget* window() const { return m_window; }
    // What the screen reader was last given.
    const QString& utterance() const { return m_utterance; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Message {
        std::string senderAddress;
        std::uint16_t senderPort = 0;
        std::uint64_t length = 0;
        std::string text;
    };

    AnnouncementPace::Time now() const;
    void speakDue();
    void say(const QString& text);

    QWidget* m_window;
    AnnouncementPace m_pace;
    QTimer m_due;
    QElapsedTimer m_clock;
    // The newest messages, the newest at m_newest; reused, so that a datagram allocates
    // nothing once each slot has held a long text.
    std::array<Message, kRecent> m_recent;
    int m_newest = kRecent - 1;
    int m_held = 0;
    QString m_utterance;
};
