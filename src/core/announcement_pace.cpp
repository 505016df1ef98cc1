/*
 * Gathers messages under one wait, which arrived() starts and due() either prolongs or ends with
 * their count.
 */
#include "announcement_pace.h"

#include <algorithm>

AnnouncementPace::Time AnnouncementPace::untilFree(Time now) const {
    // Last spoken at 5000, now 5300: 700 ms remain.
    return m_lastSpoken ? std::max(Time{0}, *m_lastSpoken + kGap - now) : Time{0};
}

std::optional<AnnouncementPace::Time> AnnouncementPace::arrived(Time now) {
    ++m_pending;
    if (m_due) return std::nullopt;
    m_due = true;
    return untilFree(now);
}

AnnouncementPace::Due AnnouncementPace::due(Time now) {
    if (!m_due) return {};
    // m_pending and m_due stay, so later arrivals still join this utterance.
    if (const Time wait = untilFree(now); wait > Time{0}) return {0, wait};
    const int messages = m_pending;
    m_pending = 0;
    m_due = false;
    m_lastSpoken = now;
    return {messages, std::nullopt};
}

// m_lastSpoken stays, so the next utterance still keeps the gap.
void AnnouncementPace::forget() {
    m_pending = 0;
    m_due = false;
}
