#include "form1.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <functional>
#include <utility>

#include "application.h"
#include "button.h"
#include "codepage.h"
#include "cspin_edit.h"
#include "datagram.h"
#include "edit.h"
#include "ipv4_literal.h"
#include "log_lines.h"
#include "memo.h"
#include "message_announcer.h"
#include "urgency_hint.h"
#include "window_placement.h"

TForm1* Form1 = nullptr;

namespace {

// The stored description was made at 96 pixels per inch with an 11-pixel font whose text
// height is 13; positions and sizes follow the font we really get by that ratio.
constexpr int kDesignTextHeight = 13;
constexpr int kDesignFontPixels = 11;
constexpr int kDesignDpi = 96;
constexpr QPoint kOuterTopLeft(194, 223);
constexpr QSize kOuterSize(336, 480);
constexpr QSize kClientSize(328, 446);
// What the automatic scroll bars keep visible: the right edge of Edit2 and the bottom edge
// of Button2.
constexpr QSize kScrollExtent(313, 177);
constexpr int kMemoWidth = 209;
// A window manager tells the frame's size a little after the first show; later changes are
// the user's.
constexpr qint64 kFrameSettleMs = 2000;

// "MS Sans Serif" is not on Linux. DejaVu Sans Condensed at 11 pixels has its text height
// of 13 and about its width, so the window looks as designed at 96 dpi.
QFont standInFont(const QWidget& window) {
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Liberation Sans")});
    font.setStyleHint(QFont::SansSerif);
    const int dpi = window.logicalDpiY() > 0 ? window.logicalDpiY() : kDesignDpi;
    font.setPixelSize(qMax(1, qRound(double(kDesignFontPixels) * dpi / kDesignDpi)));
    return font;
}

// The client area under the scroll area: tells its owner when it changes size, so that the
// left-aligned log can keep the full height, and when it is first painted (the gaps between
// the controls are its own, so it is in the first frame).
class ClientArea : public QWidget {
  public:
    ClientArea(QWidget* parent, std::function<void()> resized, std::function<void()> firstPainted)
        : QWidget(parent), m_resized(std::move(resized)), m_firstPainted(std::move(firstPainted)) {}

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        m_resized();
    }
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (m_firstPainted) std::exchange(m_firstPainted, nullptr)();
    }

  private:
    std::function<void()> m_resized;
    std::function<void()> m_firstPainted;
};

// Posted once the first frame is painted: handled after it has gone out.
const QEvent::Type kFirstFrameOut = static_cast<QEvent::Type>(QEvent::registerEventType());

std::string cp1251Text(const QString& text) { return utf16ToCp1251(text.toStdU16String()); }

// A screen reader announces the window as one, by its title; a plain widget would be an
// anonymous filler.
QAccessibleInterface* windowInterface(const QString& className, QObject* object) {
    if (className != QLatin1String("TForm1") || !object->isWidgetType()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

// The screen the stored position lies on, else the one the window would open on.
QRect availableArea(const QWidget& window) {
    const QScreen* screen = QGuiApplication::screenAt(kOuterTopLeft);
    if (!screen) screen = window.screen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

TForm1::TForm1(QWidget* owner) : TForm1(owner, Services{}) {}

TForm1::TForm1(QWidget* owner, Services services) : QWidget(owner) {
    [[maybe_unused]] static const bool windowRoleInstalled =
        (QAccessible::installFactory(windowInterface), true);
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    setFont(standInFont(*this));
    m_textHeight = QFontMetrics(font()).height();

    m_logLine.reserve(256 + 8192);
    m_payloadCopy.reserve(8192);

    try {
        createControls();
        createComponents(std::move(services));
        // Loaded, in creation order, once the whole description has been read.
        IdUDPServer1->Loaded();
    } catch (...) {
        destroyAll();
        throw;
    }

    // Until a window manager tells the frame, the client stands for the whole window.
    const QRect place = placeOnScreen(QRect(kOuterTopLeft, kClientSize), availableArea(*this));
    move(place.topLeft());
    resize(place.size());
    Memo1->setFocus();
}

TForm1::~TForm1() { destroyAll(); }

int TForm1::scaled(int designPixels) const {
    return qRound(double(designPixels) * m_textHeight / kDesignTextHeight);
}

void TForm1::createControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setFocusPolicy(Qt::NoFocus);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(m_scrollArea);

    m_client = new ClientArea(
        m_scrollArea, [this] { layOutClient(); },
        [this] { QCoreApplication::postEvent(this, new QEvent(kFirstFrameOut)); });
    m_client->setObjectName(QStringLiteral("ClientArea"));
    m_client->setMinimumSize(scaled(kScrollExtent.width()), scaled(kScrollExtent.height()));
    m_scrollArea->setWidget(m_client);

    // The six controls in their stored order, each with its stored settings, position and
    // size first.
    Memo1 = new TMemo(m_client);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(0, 0, scaled(kMemoWidth), scaled(446));
    Memo1->setLines({QStringLiteral("Memo1")});

    Edit1 = new TEdit(m_client);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(scaled(224), scaled(96), scaled(73), scaled(21));
    Edit1->setText(QStringLiteral("Edit1"));

    CSpinEdit1 = new TCSpinEdit(m_client);
    CSpinEdit1->setObjectName(QStringLiteral("CSpinEdit1"));
    CSpinEdit1->setGeometry(scaled(224), scaled(40), scaled(73), scaled(22));
    CSpinEdit1->setEnabled(false);
    CSpinEdit1->SetShowHint(true);
    CSpinEdit1->SetHint(QStringLiteral("local port"));
    CSpinEdit1->SetValue(7000);

    CSpinEdit2 = new TCSpinEdit(m_client);
    CSpinEdit2->setObjectName(QStringLiteral("CSpinEdit2"));
    CSpinEdit2->setGeometry(scaled(224), scaled(72), scaled(73), scaled(22));
    CSpinEdit2->SetShowHint(true);
    CSpinEdit2->SetHint(QStringLiteral("remote port"));
    CSpinEdit2->SetValue(7000);

    Edit2 = new TEdit(m_client);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setGeometry(scaled(224), scaled(120), scaled(89), scaled(21));
    Edit2->setText(QStringLiteral("255.255.255.255"));

    Button2 = new TButton(m_client);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(scaled(224), scaled(152), scaled(75), scaled(25));
    Button2->setText(QStringLiteral("send udp"));
    connect(Button2, &QAbstractButton::clicked, this, [this] {
        auto click = [this] { Button2Click(Button2); };
        runHandler(click);
    });

    setTabOrder(Memo1, Edit1);
    setTabOrder(Edit1, CSpinEdit1);
    setTabOrder(CSpinEdit1, CSpinEdit2);
    setTabOrder(CSpinEdit2, Edit2);
    setTabOrder(Edit2, Button2);

    // What a screen reader says for each control; the port boxes by their hints, the button
    // by its caption.
    Memo1->setAccessibleName(QStringLiteral("Log"));
    Edit1->setAccessibleName(QStringLiteral("Message"));
    CSpinEdit1->setAccessibleNames(QStringLiteral("local port"));
    CSpinEdit2->setAccessibleNames(QStringLiteral("remote port"));
    Edit2->setAccessibleName(QStringLiteral("Host"));
    Button2->setAccessibleName(Button2->text());
    // For the user who is not looking at the log; there before the endpoint can deliver.
    m_announcer = new MessageAnnouncer(this);
    m_urgency = new UrgencyHint(this);
}

void TForm1::createComponents(Services services) {
    IdUDPServer1 = std::make_unique<TIdUDPServer>(m_handover);
    IdUDPServer1->SetActive(true);  // only remembered until Loaded
    IdUDPServer1->SetBroadcastEnabled(true);
    IdUDPServer1->SetDefaultPort(7000);
    IdUDPServer1->SetBatchWindow(LogView::kFrameInterval);
    IdUDPServer1->SetOnUDPRead(
        [this](TIdUDPServer& sender, TIdBytesStream& data, TIdSocketHandle& binding) {
            IdUDPServer1UDPRead(sender, data, binding);
        });
    m_pendingSends = std::make_unique<PendingSends>(
        m_handover, services.resolver,
        [this](const Ipv4Bytes& destination, std::int32_t port,
               const std::vector<std::uint8_t>& bytes) {
            IdUDPServer1->SendDatagram(formatIpv4(destination), port, bytes.data(),
                                       static_cast<std::int32_t>(bytes.size()));
        });
    if (services.resolver) IdUDPServer1->SetResolver(std::move(services.resolver));

    IdIPWatch1 = services.addressSource
                     ? std::make_unique<TIdIPWatch>(m_handover, std::move(services.addressSource))
                     : std::make_unique<TIdIPWatch>(m_handover);
    IdIPWatch1->SetActive(true);  // the watcher's thread starts here, while the window is built
    IdIPWatch1->SetHistoryEnabled(false);
    IdIPWatch1->SetHistoryFilename("iphist.dat");
}

void TForm1::layOutClient() {
    if (Memo1) Memo1->setGeometry(0, 0, scaled(kMemoWidth), m_client->height());
}

void TForm1::destroyAll() noexcept {
    hide();
    // No call of a worker may reach the window from here on; a worker waiting in the
    // hand-over is let go and ends.
    m_handover.cancel();
    // Presses still waiting for their lookup are dropped: a closed window sends nothing.
    m_pendingSends.reset();
    // The controls, last created first, then the components, last created first.
    const auto destroy = [](auto*& control) {
        delete control;
        control = nullptr;
    };
    destroy(Button2);
    destroy(Edit2);
    destroy(CSpinEdit2);
    destroy(CSpinEdit1);
    destroy(Edit1);
    destroy(Memo1);
    IdIPWatch1.reset();
    IdUDPServer1.reset();
}

bool TForm1::event(QEvent* event) {
    // The window manager takes the icon up when it comes.
    if (event->type() == kFirstFrameOut) {
        Application::ensureWindowIcon();
        return true;
    }
    const bool handled = QWidget::event(event);
    switch (event->type()) {
        case QEvent::Show:
            if (!m_sinceFirstShow.isValid()) m_sinceFirstShow.start();
            adjustOuterSize();
            break;

        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
            adjustOuterSize();
            break;
        default:
            break;
    }
    return handled;
}

void TForm1::adjustOuterSize() {
    // The stored outer size counts the frame; the frame's size is known only once a window
    // manager has framed the window. Without one the client keeps its stored size.
    if (m_outerSizeSettled || !m_sinceFirstShow.isValid() || !isWindow()) return;
    if (m_sinceFirstShow.elapsed() > kFrameSettleMs) {
        m_outerSizeSettled = true;
        return;
    }
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame.width() <= 0 && frame.height() <= 0) return;
    m_outerSizeSettled = true;
    const QRect place = placeOnScreen(QRect(kOuterTopLeft, kOuterSize), availableArea(*this));
    resize(place.size() - frame);
    move(place.topLeft());
}

void TForm1::Button2Click(QObject* /*Sender*/) {
    const std::string message = cp1251Text(Edit1->text());
    const std::vector<std::uint8_t> buffer = composeDatagram(message, IdIPWatch1->CurrentAddress());
    const std::int32_t port = CSpinEdit2->Value();
    const std::string host = cp1251Text(Edit2->text());
    // A host that needs the name service is looked up on a worker, so the window never waits
    // for a name server; the press then goes when its answer is in, after every earlier one.
    if (m_pendingSends->mustWait(host)) {
        m_pendingSends->press(host, port, buffer);
        return;
    }
    IdUDPServer1->SendDatagram(host, port, buffer.data(), static_cast<std::int32_t>(buffer.size()));
}

void TForm1::IdUDPServer1UDPRead(TIdUDPServer& /*Sender*/, TIdBytesStream& AData,
                                 TIdSocketHandle& ABinding) {
    m_logLine.clear();
    appendSenderLine(m_logLine, ABinding.PeerIP, ABinding.PeerPort,
                     static_cast<std::uint64_t>(AData.Size()));
    Memo1->appendLine(m_logLine);

    m_payloadCopy.resize(static_cast<std::uint32_t>(AData.Size()));
    AData.ReadBuffer(m_payloadCopy.data(), m_payloadCopy.size());
    m_logLine.clear();
    appendTextLine(m_logLine, m_payloadCopy);
    Memo1->appendLine(m_logLine);
    m_announcer->received(ABinding.PeerIP, ABinding.PeerPort,
                          static_cast<std::uint64_t>(AData.Size()), payloadText(m_payloadCopy));
    m_urgency->messageArrived();
}
