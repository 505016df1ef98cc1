#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"
#include "button.h"
#include "cspin_edit.h"
#include "edit.h"
#include "form1.h"
#include "memo.h"
#include "peer_datagram.h"
#include "private_network.h"
#include "thread_count.h"

class QLineEdit;
class QMessageBox;
class QWidget;

using Bytes = std::vector<std::uint8_t>;

// Long enough for a sanitizer build on a loaded machine; only a failing test waits this long.
inline constexpr int kPatienceMs = 20000;

// Every test runs under our own application object, named as the installed program is, so
// that error boxes carry the caption the user sees. The window binds port 7000 and its button
// sends to the limited broadcast: only where loopback is all there is.
#define UDPCHAT_QTEST_MAIN(TestClass)                \
    int main(int argc, char** argv) {                \
        requireLoopbackOnlyNetwork(argc, argv);      \
        std::vector<char*> args(argv, argv + argc);  \
        static char name[] = "/usr/bin/udpchat";     \
        args[0] = name;                              \
        Application app(argc, args.data());          \
        TestClass tc;                                \
        QTEST_SET_MAIN_SOURCE_PATH                   \
        return QTest::qExec(&tc, argc, args.data()); \
    }

// The watcher's view of the machine, fixed by the test: no real name server is asked.
class FakeAddressSource : public HostAddressSource {
  public:
    explicit FakeAddressSource(std::vector<Ipv4Bytes> answer) : m_answer(std::move(answer)) {}
    std::optional<std::string> hostName() override { return std::string("testhost"); }
    std::vector<Ipv4Bytes> lookup(const std::string&) override { return m_answer; }
    std::vector<Ipv4Bytes> upInterfaceAddresses() override { return m_answer; }

  private:
    std::vector<Ipv4Bytes> m_answer;
};

// A name service that knows no name at all.
HostResolver hostNotFoundResolver();

// The services of a test window: the watcher finds `ownAddress` (none: no address ever),
// the name service finds nothing.
TForm1::Services testServices(std::optional<Ipv4Bytes> ownAddress = Ipv4Bytes{192, 168, 1, 10});

// Builds the real window with test services, shows it and waits until it is active.
std::unique_ptr<TForm1> showTestForm(TForm1::Services services = testServices());

// Waits (bounded) until the watcher has made its first good check.
bool waitForOwnAddress(TForm1& form);

template <typename T>
T* child(QWidget& form, const char* name) {
    return form.findChild<T*>(QString::fromLatin1(name));
}

// A plain UDP socket, not our code, as the peer of the window.
class PlainUdpSocket {
  public:
    explicit PlainUdpSocket(const char* address = "127.0.0.1", std::uint16_t port = 0);
    ~PlainUdpSocket();
    PlainUdpSocket(const PlainUdpSocket&) = delete;
    PlainUdpSocket& operator=(const PlainUdpSocket&) = delete;

    std::uint16_t port() const;
    void sendTo(const char* address, std::uint16_t port, const Bytes& payload) const;

    using Datagram = PeerDatagram;
    // Waits at most `patienceMs` for one datagram; the event loop keeps running meanwhile.
    std::optional<Datagram> receive(int patienceMs = kPatienceMs) const;

  private:
    int m_fd = -1;
};

// What a test saw of one error box.
struct SeenBox {
    QString text;
    QString caption;
    int icon = 0;
    QStringList buttons;
    bool applicationModal = false;
    Qt::TextFormat textFormat = Qt::AutoText;
};

// Answers every error box that opens while it lives: notes what the box shows and presses
// its OK button with the mouse, as a user would.
class BoxAnswerer : public QObject {
  public:
    BoxAnswerer();
    const std::vector<SeenBox>& seen() const { return m_seen; }
    // Runs `whileOpen` once, inside the first box, before answering it.
    void setWhileOpen(std::function<void()> whileOpen) { m_whileOpen = std::move(whileOpen); }

  private:
    void poll();

    QTimer m_timer;
    std::vector<SeenBox> m_seen;
    std::function<void()> m_whileOpen;
    bool m_inPoll = false;
};

// Bytes of a Windows-1251 text given as a string literal.
Bytes bytesOf(std::string_view text);
QString fromCp1251(std::string_view bytes);

// Replaces a box's text as a user does: a click into it, Ctrl+A, then the keys (Backspace
// for an empty text).
void retype(QWidget* box, const QString& text);
// Where a box's text is edited: a text box itself, or a spin box's text part.
QLineEdit* textPartOf(QWidget* box);
// Types any text, also characters that no key of a US keyboard gives.
void typeText(QWidget* widget, const QString& text);

// The label every message carries: " мой адрес=" in Windows-1251.
inline const QByteArray kLabelBytes("\x20\xEC\xEE\xE9\x20\xE0\xE4\xF0\xE5\xF1\x3D");

// The watcher's address in every test window, as a datagram carries it.
inline constexpr std::string_view kTestOwnAddress = "192.168.1.10";
// What a datagram from a test window carries beside the message: the label, the address and
// the final zero.
inline const int kDatagramOverhead = int(kLabelBytes.size() + kTestOwnAddress.size() + 1);

// Rows "host", "port", "messageLength", "boxText" of every send that fails, for a test window:
// the message is as long as the row's datagram needs (see send_failures.h).
void addSendFailureRows();

// The program's error box: `text`, captioned "udpchat", the critical icon, one OK button,
// modal to the whole application.
void verifyErrorBox(const SeenBox& box, const QString& text);

inline QByteArray toByteArray(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}
