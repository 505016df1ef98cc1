#pragma once

#include <chrono>
#include <optional>

// When new messages are spoken to a screen reader: a message that comes after a quiet spell is
// spoken at once; while more keep coming, one utterance at most every `kGap` covers all that
// came since the last one. So a stream is heard as a few summaries, never as a backlog that
// takes minutes to speak, and no message waits much longer than the gap.
class AnnouncementPace {
  public:
    using Time = std::chrono::milliseconds;  // on a steady clock
    static constexpr Time kGap{1000};

    // A message came at `now`: the wait until the utterance that will cover it, when none is
    // due yet; nothing when one already is (the message joins it).
    std::optional<Time> arrived(Time now);

    // What to do once a wait has ended: speak of `messages` now, or, when something else was
    // spoken meanwhile, wait `wait` more and ask again.
    struct Due {
        int messages = 0;
        std::optional<Time> wait;
    };
    Due due(Time now);

    // Something else was spoken at `now` (the user asked for it): the next utterance keeps
    // the gap to it too, rather than cutting it short.
    void spoke(Time now) { m_lastSpoken = now; }

    // The messages not spoken yet are not to be (the window went inactive).
    void forget();

  private:
    Time untilFree(Time now) const;

    int m_pending = 0;
    bool m_due = false;
    std::optional<Time> m_lastSpoken;
};
