#pragma once

#include <QMimeData>
#include <QString>
#include <optional>

#include "log_document.h"

// The log's text as another program sees it when it is copied, selected or dragged: as the
// box shows it, each control byte as its control picture (U+2400 and on, U+2421 for DEL), so a
// payload's line breaks and escapes cannot pass for log lines or reach a terminal. Tab stays.
QString shownText(const LogDocument& document, LogPosition from, LogPosition to);
QString shownText(const LogDocument::Text& text);

// Offers a range of the log without copying it: the text is made when someone asks for it
// and let go once handed over, so selecting or copying a log of millions of lines costs
// nothing until it is pasted. Should the range's text change before then, it is taken at
// once, so a paste gives what was selected at the time of the copy.
class LogTextMime : public QMimeData {
  public:
    LogTextMime(LogDocument& document, LogPosition from, LogPosition to);
    ~LogTextMime() override;
    LogTextMime(const LogTextMime&) = delete;
    LogTextMime& operator=(const LogTextMime&) = delete;

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

  private:
    void take();

    LogDocument::LiveRange m_range;
    std::optional<LogDocument::Text> m_taken;
};
