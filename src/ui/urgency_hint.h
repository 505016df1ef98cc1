#pragma once

#include <QObject>

class QWidget;

// Asks the desktop for the user's attention when a message comes while none of the program's
// windows is active, as messengers do: the window is marked urgent once (the taskbar entry
// flashes or is highlighted) and stays so until it is active again; nothing while it is.
//
// On X11 both marks are set, so that every window manager and taskbar sees one: the urgency
// flag of the window's WM_HINTS and the window state "demands attention".
class UrgencyHint : public QObject {
    Q_OBJECT

  public:
    explicit UrgencyHint(QWidget* window);

    // A message has come. Costs a look at a flag when the window is active or has asked.
    void messageArrived();

    bool asked() const { return m_asked; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* m_window;
    bool m_asked = false;
};
