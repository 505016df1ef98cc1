#include "widget_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <stdexcept>
#include <system_error>

#include "codepage.h"
#include "exceptions.h"
#include "send_failures.h"

namespace {

sockaddr_in makeAddress(const char* address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &result.sin_addr) != 1)
        throw std::invalid_argument(std::string("not an IPv4 address: ") + address);
    return result;
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

HostResolver hostNotFoundResolver() {
    return [](const std::string&) -> Ipv4Bytes { throw EIdSocketError(11001); };
}

TForm1::Services testServices(std::optional<Ipv4Bytes> ownAddress) {
    TForm1::Services services;
    std::vector<Ipv4Bytes> answer;
    // Without an address the list stays empty, so lookup and interface query both give nothing,
    // though the host name is still known.
    if (ownAddress) answer.push_back(*ownAddress);
    services.addressSource = std::make_unique<FakeAddressSource>(std::move(answer));
    services.resolver = hostNotFoundResolver();
    return services;
}

std::unique_ptr<TForm1> showTestForm(TForm1::Services services) {
    auto form = std::make_unique<TForm1>(nullptr, std::move(services));
    form->show();
    // Focus and typed keys need an active window. A failure is thrown because QVERIFY returns
    // without a value and cannot stand in a function that returns the form.
    if (!QTest::qWaitForWindowActive(form.get(), kPatienceMs))
        throw std::runtime_error("the window did not become active");
    return form;
}

bool waitForOwnAddress(TForm1& form) {
    QElapsedTimer waited;
    waited.start();
    while (form.IdIPWatch1->CurrentAddress().empty() && waited.elapsed() < kPatienceMs)
        QTest::qWait(10);
    // Asked again after the loop, so an address that arrives during the last wait still counts.
    return !form.IdIPWatch1->CurrentAddress().empty();
}

PlainUdpSocket::PlainUdpSocket(const char* address, std::uint16_t port)
    : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (m_fd < 0) fail("socket");
    // Asks for room for 1048576 bytes, so that a burst can queue while the test is not reading;
    // the kernel may grant less.
    const int big = 1 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in local = makeAddress(address, port);
    // Port 0 lets the kernel pick a free port, which port() reads back. A constructor that throws
    // never gets its destructor run, so the descriptor is closed here.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(m_fd);
        fail("bind");
    }
}

PlainUdpSocket::~PlainUdpSocket() { ::close(m_fd); }

std::uint16_t PlainUdpSocket::port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) fail("getsockname");
    return ntohs(local.sin_port);
}

void PlainUdpSocket::sendTo(const char* address, std::uint16_t port, const Bytes& payload) const {
    const sockaddr_in to = makeAddress(address, port);
    const ssize_t sent = ::sendto(m_fd, payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // An empty payload is a valid datagram: sendto gives 0, which equals its size.
    if (sent != static_cast<ssize_t>(payload.size())) fail("sendto");
}

std::optional<PlainUdpSocket::Datagram> PlainUdpSocket::receive(int patienceMs) const {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        pollfd wait{m_fd, POLLIN, 0};
        // A zero timeout makes this a mere look; the waiting is left to qWait. Looking before
        // checking the clock finds a datagram already queued even with a patience of 0.
        if (::poll(&wait, 1, 0) > 0) break;
        if (waited.elapsed() >= patienceMs) return std::nullopt;
        QTest::qWait(5);
    }
    auto datagram = readPeerDatagram(m_fd);
    if (!datagram) fail("recvfrom");
    return datagram;
}

BoxAnswerer::BoxAnswerer() {
    m_timer.setInterval(20);
    // A modal box runs its own event loop, which still delivers this timer while the code that
    // opened the box is held up.
    connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer.start();
}

void BoxAnswerer::poll() {
    // The callback and the click below can run events, and a timer tick among them would note the
    // same box twice.
    if (m_inPoll) return;
    m_inPoll = true;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        SeenBox seen;
        seen.text = box->text();
        seen.caption = box->windowTitle();
        seen.icon = box->icon();
        seen.textFormat = box->textFormat();
        for (QAbstractButton* button : box->buttons()) seen.buttons.append(button->text());
        seen.applicationModal = box->windowModality() == Qt::ApplicationModal &&
                                QApplication::activeModalWidget() == box;
        m_seen.push_back(seen);
        if (m_whileOpen) {
            // Taken out before the call, so it runs once and may itself set a callback for the
            // next box.
            auto whileOpen = std::move(m_whileOpen);
            m_whileOpen = nullptr;
            whileOpen();
        }
        // A box without an OK button is rejected instead, so that it cannot hold up the test.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            QTest::mouseClick(ok, Qt::LeftButton);
        else
            box->reject();
        // Closing a box may destroy widgets still in this list, so a further box waits for the
        // next tick.
        break;
    }
    m_inPoll = false;
}

// Gives null for a widget that is neither kind.
QLineEdit* textPartOf(QWidget* box) {
    if (auto* spin = qobject_cast<TCSpinEdit*>(box)) return spin->editor();
    return qobject_cast<QLineEdit*>(box);
}

void retype(QWidget* box, const QString& text) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    // Typing replaces the selected text, but typing nothing would leave it standing, hence the
    // Backspace.
    if (text.isEmpty())
        QTest::keyClick(box, Qt::Key_Backspace);
    else
        typeText(box, text);
}

void typeText(QWidget* widget, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A character beyond U+FFFF takes two units and must arrive whole: in "a" plus U+1F600,
        // three units long, i=1 takes both and the loop ends at 3.
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size();
        const QString one = text.mid(i, pair ? 2 : 1);
        if (pair) ++i;
        if (one.size() == 1 && one[0].unicode() < 0x7F)
            QTest::keyClicks(widget, one);
        else
            // Keys that no ASCII key produces arrive as text, as from an input method.
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, one, Qt::NoModifier);
    }
}

// Each char keeps its bit pattern: 0xEC, negative where char is signed, becomes 236.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

QString fromCp1251(std::string_view bytes) {
    return QString::fromStdU16String(cp1251ToUtf16(bytes));
}

void addSendFailureRows() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("messageLength");
    QTest::addColumn<QString>("boxText");
    for (const SendFailureCase& c : kSendFailures) {
        // The overhead is 11 label bytes, 12 of address and 1 zero, 24 in all, so a 1000-byte
        // datagram needs a message of 976.
        QTest::newRow(c.name) << QString::fromLatin1(c.host) << int(c.port)
                              << int(c.datagramLength) - kDatagramOverhead
                              << QString::fromLatin1(c.message);
    }
}

void verifyErrorBox(const SeenBox& box, const QString& text) {
    QCOMPARE(box.text, text);
    QCOMPARE(box.caption, QStringLiteral("udpchat"));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    // The button's text is the toolkit's, in the session's language.
    QCOMPARE(box.buttons, QStringList{QCoreApplication::translate("QPlatformTheme", "OK")});
    QVERIFY(box.applicationModal);
}
