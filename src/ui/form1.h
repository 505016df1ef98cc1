#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ip_watch.h"
#include "main_thread_handover.h"
#include "pending_sends.h"
#include "udp_server.h"

class MessageAnnouncer;
class QScrollArea;
class TButton;
class TCSpinEdit;
class TEdit;
class TMemo;
class UrgencyHint;

// The one window: the log on the left, the port, message and host boxes and the send button
// on the right, and the two network components it owns. Built in code from its stored
// description; the two handlers are its only logic.
class TForm1 : public QWidget {
    Q_OBJECT

  private:
    // First, so that it outlives both components that hand calls to the main thread.
    MainThreadHandover m_handover;

  public:
    // What the components ask about the outside world. Empty members mean the system's own;
    // tests put fakes here so that no real name server is asked.
    struct Services {
        std::unique_ptr<HostAddressSource> addressSource;
        HostResolver resolver;
    };

    // Throws what building the window throws (above all EIdCouldNotBindSocket when port 7000
    // is taken), after tearing down whatever was already built.
    explicit TForm1(QWidget* owner = nullptr);
    TForm1(QWidget* owner, Services services);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    TMemo* Memo1 = nullptr;
    TEdit* Edit1 = nullptr;
    TCSpinEdit* CSpinEdit1 = nullptr;
    TCSpinEdit* CSpinEdit2 = nullptr;
    TEdit* Edit2 = nullptr;
    TButton* Button2 = nullptr;
    std::unique_ptr<TIdUDPServer> IdUDPServer1;
    std::unique_ptr<TIdIPWatch> IdIPWatch1;

    void Button2Click(QObject* Sender);
    void IdUDPServer1UDPRead(TIdUDPServer& Sender, TIdBytesStream& AData,
                             TIdSocketHandle& ABinding);

  protected:
    bool event(QEvent* event) override;

  private:
    void createControls();
    void createComponents(Services services);
    void layOutClient();
    void adjustOuterSize();
    void destroyAll() noexcept;
    int scaled(int designPixels) const;

    int m_textHeight = 13;
    QScrollArea* m_scrollArea = nullptr;
    QWidget* m_client = nullptr;
    bool m_outerSizeSettled = false;
    QElapsedTimer m_sinceFirstShow;

    // Tells a screen reader of new messages.
    MessageAnnouncer* m_announcer = nullptr;
    // Marks the window urgent for a message that comes while the user is elsewhere.
    UrgencyHint* m_urgency = nullptr;

    // Presses that wait for a name lookup, and those after them; before the components go.
    std::unique_ptr<PendingSends> m_pendingSends;

    // Reused for every datagram: logging one costs no allocation.
    std::string m_logLine;
    std::vector<std::uint8_t> m_payloadCopy;
};

// The one instance, set by the program entry while the window exists.
extern TForm1* Form1;
