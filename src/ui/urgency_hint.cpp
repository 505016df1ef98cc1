#include "urgency_hint.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#if UDPCHAT_HAVE_XCB && QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#endif

namespace {

#if UDPCHAT_HAVE_XCB && QT_CONFIG(xcb)
// WM_HINTS as ICCCM lays it out: nine 32-bit fields, the first the flags.
constexpr std::uint32_t kUrgencyHint = 1U << 8;
constexpr std::uint32_t kHintsFields = 9;

// The ICCCM mark, which the toolkit leaves to the program: read, changed and written back
// whole, so that what the toolkit keeps there (input focus, window group) stays.
void setWmHintsUrgency(const QWidget& window, bool urgent) {
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    const auto* x11 =
        application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !window.windowHandle() || !window.windowHandle()->handle())
        return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    std::array<std::uint32_t, kHintsFields> hints{};
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintsFields);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    // The toolkit writes the hints when it makes the window; without them there is nothing
    // to add the flag to, and hints made up here would lose what it would have said.
    const bool read = reply && reply->format == 32 && xcb_get_property_value_length(reply) > 0;
    if (read) {
        const auto length =
            std::min<std::size_t>(std::size_t(xcb_get_property_value_length(reply)), sizeof hints);
        std::memcpy(hints.data(), xcb_get_property_value(reply), length);
    }
    std::free(reply);
    if (!read || ((hints[0] & kUrgencyHint) != 0) == urgent) return;
    hints[0] = urgent ? hints[0] | kUrgencyHint : hints[0] & ~kUrgencyHint;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                        32, kHintsFields, hints.data());
    xcb_flush(connection);
}
#else
void setWmHintsUrgency(const QWidget& /*window*/, bool /*urgent*/) {}
#endif

}  // namespace

UrgencyHint::UrgencyHint(QWidget* window) : QObject(window), m_window(window) {
    window->installEventFilter(this);
}

void UrgencyHint::messageArrived() {
    if (m_asked || QApplication::activeWindow()) return;
    m_asked = true;
    // The toolkit's own request: the EWMH state on X11, which it takes back on activation.
    QApplication::alert(m_window, 0);
    setWmHintsUrgency(*m_window, true);
}

bool UrgencyHint::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::WindowActivate && m_asked) {
        m_asked = false;
        setWmHintsUrgency(*m_window, false);
    }
    return QObject::eventFilter(watched, event);
}
