#include "udp_listener.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "exceptions.h"
#include "wake_event.h"
#include "worker_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 8192;
// What one read takes at most.
constexpr std::size_t kBatch = 64;
// What the reader may have read ahead of the main thread, twice over (one lot being
// delivered, one filling): some 25 ms of a flood of small datagrams at 600 k/s, so that a
// repaint or a busy moment of the main thread costs nothing, yet bounded.
constexpr std::size_t kAheadDatagrams = 16384;
constexpr std::size_t kAheadBytes = std::size_t{4} * 1024 * 1024;
// The most one hand-over call delivers before the main thread sees its event loop again:
// input and repaints never wait longer than a few of these.
constexpr auto kCallBudget = std::chrono::milliseconds(2);
// How long reception must be quiet after the lots grew past what a trickle needs before
// their memory goes back to the system: long enough that a pause in a flood does not cost a
// reallocation, and a single wake-up of the reader, not a period.
constexpr auto kQuietBeforeGivingBack = std::chrono::seconds(1);
constexpr std::size_t kKeptBytes = std::size_t{256} * 1024;
// What a datagram is taken to weigh in the socket's buffer until the socket has said, on the
// heavy side (a network card's page per frame); on loopback a small one weighs some 800 bytes.
constexpr unsigned kAssumedDatagramWeight = 4096;
// Datagrams closer together than this are slept through only while the socket has dropped
// nothing for a while: a reader that sleeps through them gets its CPU back late on a busy
// machine, and there the buffer fills fastest. Once one is dropped they are read as they
// come, for as long as this.
constexpr auto kClosestSleptSpacing = std::chrono::microseconds(100);
constexpr auto kReadAsTheyComeAfterADrop = std::chrono::seconds(10);
// How often at most the reader asks the socket what its buffer holds and has dropped.
constexpr auto kLookSpacing = std::chrono::milliseconds(1);
// How late a reader that slept may get its CPU back on a busy machine, where others took it
// meanwhile; a few milliseconds were seen on two cores shared with the senders and the
// window, so twice that.
constexpr auto kLateWakeUp = std::chrono::milliseconds(8);
// In a flood a lot goes to the main thread at most this often, not after every read: each
// let-go may cost the main thread a wake-up and the reader the call that wakes it, which at
// a read of 64 small datagrams was a third of the main thread's time. A millisecond is
// nothing next to a frame, and the lots hold far more than a millisecond of any flood.
constexpr auto kFloodLotSpacing = std::chrono::milliseconds(1);
// Errors after which the descriptor is no longer a usable socket. Everything else a read
// can report (a refused earlier send, memory pressure, a signal, a dropped datagram with
// a bad checksum) concerns one datagram at most, and the next one is read as usual.
bool socketIsGone(int error) {
    return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT;
}

// Writes the dotted form into a string that keeps its storage from one datagram to the next.
void assignIpv4(std::string& out, const in_addr& address) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    out.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += '.';
        const unsigned value = bytes[i];
        if (value >= 100) out += static_cast<char>('0' + value / 100);
        if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
        out += static_cast<char>('0' + value % 10);
    }
}

// The system's description of an errno value. Not strerror: this runs on several threads.
std::string errnoText(int error) {
    if (const char* text = ::strerrordesc_np(error)) return text;
    return "Unknown error " + std::to_string(error);
}

// Memory in pages of its own, mapped straight from the system: a page is there once touched,
// and all of them go back at once when released. Whatever the allocator would do with freed
// memory does not come into it: it keeps what lies at the top of a thread's arena (where a
// large free anywhere in the process makes it serve even a lot's size from), and
// malloc_trim does not give that back.
class Pages {
  public:
    explicit Pages(std::size_t bytes)
        : m_size(bytes),
          m_data(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
        if (m_data == MAP_FAILED) throw std::bad_alloc();
        // Small pages: a trickle touches a few of them, not a huge one.
        ::madvise(m_data, m_size, MADV_NOHUGEPAGE);
    }
    ~Pages() {
        if (m_data) ::munmap(m_data, m_size);
    }
    Pages(Pages&& other) noexcept
        : m_size(std::exchange(other.m_size, 0)), m_data(std::exchange(other.m_data, nullptr)) {}
    Pages& operator=(Pages&& other) noexcept {
        std::swap(m_size, other.m_size);
        std::swap(m_data, other.m_data);
        return *this;
    }

    template <typename T>
    T* as() const noexcept {
        return static_cast<T*>(m_data);
    }
    // Back to the system; they read as zeros when touched again.
    void release() noexcept { ::madvise(m_data, m_size, MADV_DONTNEED); }

  private:
    std::size_t m_size;
    void* m_data;
};

// What one read takes: up to a batch of datagrams with their real lengths and senders.
struct Batch {
    Batch() {
        for (std::size_t i = 0; i < kBatch; ++i) {
            parts[i] = {buffers.as<std::uint8_t>() + i * kBufferSize, kBufferSize};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
        }
    }

    // What is waiting, up to a batch. The number of datagrams taken (at least one), or -1
    // with errno.
    int receive(int socket) {
        for (auto& message : messages) {
            message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            message.msg_hdr.msg_flags = 0;
            message.msg_len = 0;
        }
        // Non-blocking: the wait is the poll's. MSG_TRUNC makes each length the datagram's
        // real one, so an over-long datagram is known as such.
        return ::recvmmsg(socket, messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    }

    const std::uint8_t* datagram(std::size_t i) const {
        return buffers.as<std::uint8_t>() + i * kBufferSize;
    }

    // The pages a read touched go back to the system; the next read gets fresh ones.
    void release() noexcept { buffers.release(); }

    Pages buffers{kBatch * kBufferSize};
    std::array<iovec, kBatch> parts{};
    std::array<sockaddr_in, kBatch> senders{};
    std::array<mmsghdr, kBatch> messages{};
};

// Datagrams read and not yet delivered, packed tight: a small datagram takes its own length
// here, not a whole read buffer, so that a flood of them can be read far ahead cheaply. A lot
// has room for all it may hold from the start and never moves, so a flood never waits for it
// to be copied to a larger place while the socket's buffer fills; only the pages it has
// touched are the process's.
struct Parcel {
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        sockaddr_in sender;
    };

    std::size_t size() const { return count; }
    bool full() const { return count >= kAheadDatagrams || used >= kAheadBytes; }
    void clear() {
        count = 0;
        used = 0;
    }
    // What it has touched since it was last released.
    std::size_t touchedBytes() const { return mostEntries * sizeof(Entry) + mostUsed; }
    // Empty, holding no memory.
    void release() {
        clear();
        entries.release();
        bytes.release();
        mostEntries = 0;
        mostUsed = 0;
    }

    const Entry& entry(std::size_t i) const { return entries.as<Entry>()[i]; }
    const std::uint8_t* data(const Entry& entry) const {
        return bytes.as<std::uint8_t>() + entry.offset;
    }

    // Empty and over-long datagrams are left out: reception goes on, so one stray packet
    // cannot silence the endpoint. Not when full(): a lot that is not full has room for a
    // whole batch more.
    void append(const Batch& batch, std::size_t taken) {
        for (std::size_t i = 0; i < taken; ++i) {
            const mmsghdr& message = batch.messages[i];
            const std::size_t length = message.msg_len;
            if (length == 0 || length > kBufferSize || (message.msg_hdr.msg_flags & MSG_TRUNC))
                continue;
            entries.as<Entry>()[count++] = {static_cast<std::uint32_t>(used),
                                            static_cast<std::uint32_t>(length), batch.senders[i]};
            std::memcpy(bytes.as<std::uint8_t>() + used, batch.datagram(i), length);
            used += length;
        }
        mostEntries = std::max(mostEntries, count);
        mostUsed = std::max(mostUsed, used);
    }

    static constexpr std::size_t kMostEntries = kAheadDatagrams + kBatch;
    static constexpr std::size_t kMostBytes = kAheadBytes + kBatch * kBufferSize;
    Pages entries{kMostEntries * sizeof(Entry)};
    Pages bytes{kMostBytes};
    std::size_t count = 0;
    std::size_t used = 0;  // of bytes
    std::size_t mostEntries = 0;
    std::size_t mostUsed = 0;
};

}  // namespace

class UdpListener::Impl {
  public:
    Impl(TIdUDPServer& owner, Handover& handover, Delivery& delivery, int socket,
         std::chrono::microseconds batchWindow)
        : m_owner(owner),
          m_handover(handover),
          m_delivery(delivery),
          m_socket(socket),
          m_batchWindow(batchWindow),
          m_wake(validWakeEvent()) {
        m_reader.start([this](std::stop_token stop) { read(stop); });
    }

    // Stops and joins the reader and withdraws a delivery still waiting in the hand-over, so
    // this is safe on the thread that serves hand-overs too (from inside a delivery, see
    // stopFromHandler).
    ~Impl() {
        m_reader.stop();
        m_handover.withdraw(m_posted);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Main thread: whether a delivery of this listener's is running right now. The hand-over
    // still touches its call when it returns, so the listener cannot go until then.
    bool inCall() const noexcept { return m_inCall; }

    // For a switch-off from inside the handler: the delivery in progress delivers nothing
    // more, and none follows. The reader never waits for the main thread, so it is joined
    // here, and the socket is free to close. Touches nothing of the endpoint's any more.
    void stopFromHandler() noexcept {
        m_stopped = true;
        m_reader.stop();
        m_handover.withdraw(m_posted);
    }

  private:
    // Without its wake descriptor the listener could not be stopped at once: the listener
    // is not started, as when the thread itself is refused. Checked before anything else
    // is built, when descriptors are short.
    static WakeEvent validWakeEvent() {
        WakeEvent wake;
        if (!wake.valid()) throw EThread(errnoText(errno));
        return wake;
    }

    void read(const std::stop_token& stop) {
        const std::stop_callback wakeOnStop(stop, [this] { m_wake.signal(); });
        // Long ago: the first datagram is passed on at once.
        Clock::time_point holdUntil{};
        Clock::time_point lastRead = Clock::now();
        // The closest spacing of datagrams seen in this window and in the one before: one
        // gap in a flood (a sender that was not scheduled for a moment, and catches up
        // after) must not make it look like a trickle.
        Clock::duration closest = Clock::duration::zero();
        Clock::duration closestBefore = Clock::duration::zero();
        bool held = false;  // read, and not yet let go to the main thread
        Clock::time_point lastLetGo{};
        bool afterFullRead = false;
        Clock::time_point lastLook{};
        while (!stop.stop_requested()) {
            // Back from a wait, now and then: what waits in the socket, and whether it has
            // dropped any. Not at every wake-up: a stream read as it comes would pay a system
            // call more for each datagram.
            SocketMemory memory;
            if (!afterFullRead && lastRead - lastLook >= kLookSpacing) {
                memory = socketMemory();
                lastLook = lastRead;
            }
            const int taken = m_batch.receive(m_socket);
            if (taken < 0 && socketIsGone(errno)) return;
            const auto now = Clock::now();
            const bool full = taken == static_cast<int>(kBatch);
            afterFullRead = full;
            learnFrom(memory, taken, now);
            if (taken > 0) {
                // A read after a quiet spell says nothing about the pace: taken as fast.
                const auto spacing = now - lastRead < 2 * m_batchWindow ? (now - lastRead) / taken
                                                                        : Clock::duration::zero();
                closest = std::min(closest, spacing);
                lastRead = now;
                if (!store(stop, static_cast<std::size_t>(taken))) return;
                held = true;
            }
            bool letGoNow = false;
            if (held && (full ? now - lastLetGo >= kFloodLotSpacing : now >= holdUntil)) {
                lastLetGo = now;
                letGoNow = true;
                letGo();
                held = false;
                closestBefore = closest;
                closest = Clock::duration::max();
                // After a full read a flood is on: what follows goes on at once, so that the
                // main thread never waits while datagrams are read.
                holdUntil = full ? Clock::time_point{} : now + m_batchWindow;
            }
            // More is likely waiting behind a full read.
            if (full) continue;
            // Within the window, a steady stream is not woken for datagram by datagram: the
            // reader sleeps as long as a quarter of the socket's buffer holds what comes at
            // the pace seen (the closest spacing of this window and the one before; the pace
            // may pick up meanwhile), up to the window's end, and then takes it all in one
            // read. So too right after a lot has gone: what comes in the new window waits for
            // its end anyway. A read after a quiet spell tells no pace, and is followed by
            // reads as datagrams come. A stream too fast to sleep through for long is slept
            // through for half a read's worth at most, and only where the buffer would still
            // hold it well after a late wake-up (so a flood is read on without a pause, unless
            // the buffer is large) and the socket has dropped nothing of late.
            const auto spacing = std::min(closest, closestBefore);
            const long holds = datagramsTheBufferHolds();
            auto blindFor = spacing * (holds / 4);
            if (spacing < kClosestSleptSpacing) {
                const auto napped = spacing * static_cast<long>(kBatch / 2);
                const bool steady = spacing > Clock::duration::zero() && now >= m_readAsTheyCome &&
                                    spacing * holds >= napped + kLateWakeUp;
                blindFor = steady ? std::min(blindFor, napped) : Clock::duration::zero();
            }
            const auto blindUntil = held || letGoNow ? std::min(holdUntil, now + blindFor) : now;
            if (!held && blindUntil <= now) {
                // A read short of a full batch took everything there was (or failed for one
                // datagram at most): wait for the next. After a flood the wait first lasts
                // as long as reception must be quiet before what the flood grew is given
                // back, once; then it has no period again.
                if (!m_grown) {
                    if (!waitReadable(stop, nullptr)) return;
                    continue;
                }
                const auto quietUntil = now + kQuietBeforeGivingBack;
                if (!waitReadable(stop, &quietUntil)) return;
                if (Clock::now() >= quietUntil) giveBack();
                continue;
            }
            if (blindUntil > now) {
                if (!sleepUntil(stop, blindUntil)) return;
            } else if (!waitReadable(stop, &holdUntil)) {
                return;
            }
        }
    }

    // Packs what the last read took into the filling lot. False when the thread is to end.
    bool store(const std::stop_token& stop, std::size_t taken) {
        std::unique_lock lock(m_lotsMutex);
        m_giveBackWanted = false;
        if (m_filling.full()) {
            // The main thread is a whole lot behind: what is waiting stays in the socket
            // until it has caught up.
            handOver(lock);
            if (!m_lotsChanged.wait(lock, stop, [this] { return !m_filling.full(); })) return false;
        }
        m_filling.append(m_batch, taken);
        // Every lot touches more of its pages while it fills.
        m_grown = m_grown || m_filling.touchedBytes() > kKeptBytes;
        return true;
    }

    void letGo() {
        std::unique_lock lock(m_lotsMutex);
        handOver(lock);
    }

    // With m_lotsMutex held: the filling lot is to be delivered. When the main thread is
    // done with the other one, the two change places at once; either way the main thread is
    // asked to come round, unless it is asked already.
    void handOver(std::unique_lock<std::mutex>& lock) {
        if (m_deliveringFree) {
            std::swap(m_filling, m_delivering);
            m_deliveringFree = false;
        } else if (m_go) {
            return;
        } else {
            m_go = true;
        }
        lock.unlock();
        // Refused only once the hand-over is cancelled for shutdown: the reader then reads
        // on until the lots are full, and waits for its stop.
        m_handover.post(m_posted);
        lock.lock();
    }

    // Reception has been quiet for a while after the lots grew: their memory goes back to
    // the system, and the read buffer's pages too; a lot the main thread still delivers
    // from gives its memory back when it is done.
    void giveBack() {
        m_batch.release();
        {
            const std::lock_guard lock(m_lotsMutex);
            releaseEmptyLots();
        }
        m_grown = false;
    }

    // With m_lotsMutex held: the lots that hold nothing give their memory back; the one the
    // main thread still delivers from does so when it is done.
    void releaseEmptyLots() {
        if (m_filling.size() == 0) m_filling.release();
        if (m_deliveringFree) m_delivering.release();
        m_giveBackWanted = !m_deliveringFree;
    }

    // What the socket's buffer holds and has dropped, as the kernel counts it.
    struct SocketMemory {
        bool known = false;
        std::uint32_t queued = 0;    // bytes the waiting datagrams weigh
        std::uint32_t capacity = 0;  // the buffer's size
        std::uint32_t drops = 0;     // so far
    };

    SocketMemory socketMemory() const {
        std::array<std::uint32_t, SK_MEMINFO_VARS> counts{};
        socklen_t length = sizeof counts;
        if (::getsockopt(m_socket, SOL_SOCKET, SO_MEMINFO, counts.data(), &length) != 0 ||
            length < sizeof counts)
            return {};
        return {true, counts[SK_MEMINFO_RMEM_ALLOC], counts[SK_MEMINFO_RCVBUF],
                counts[SK_MEMINFO_DROPS]};
    }

    // What the socket said before a read that took `taken`: how much a datagram weighs in its
    // buffer (the heaviest of late, as the sizes may change), and whether it dropped any
    // since it was last asked.
    void learnFrom(const SocketMemory& memory, int taken, Clock::time_point now) {
        if (!memory.known) return;
        m_capacity = memory.capacity;
        if (taken > 0 && taken < static_cast<int>(kBatch) && memory.queued > 0) {
            // Everything waiting was taken: the weight is the queue's over the datagrams.
            const unsigned weight = memory.queued / static_cast<unsigned>(taken);
            m_weight = std::max(weight, m_weight - m_weight / 8);
        }
        if (m_drops && memory.drops != *m_drops) m_readAsTheyCome = now + kReadAsTheyComeAfterADrop;
        m_drops = memory.drops;
    }

    // How many datagrams the socket's buffer holds at the weight seen; at least one.
    long datagramsTheBufferHolds() {
        if (m_capacity == 0) {
            int bytes = 0;
            socklen_t length = sizeof bytes;
            if (::getsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 1;
            m_capacity = static_cast<std::uint32_t>(std::max(bytes, 0));
        }
        return std::max(1L, static_cast<long>(m_capacity / m_weight));
    }

    // Waits on the wake event only, until `until`. False when the thread is to end.
    bool sleepUntil(const std::stop_token& stop, Clock::time_point until) {
        pollfd wake{m_wake.fd(), POLLIN, 0};
        for (;;) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return !stop.stop_requested();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                                   static_cast<long>(ns % 1'000'000'000)};
            ::ppoll(&wake, 1, &timeout, nullptr);
            if (stop.stop_requested()) return false;
        }
    }

    // False when the thread is to end. With a deadline, true at the latest when it has
    // come. Without one the wait has no period: a stop ends it through the wake event, so
    // idle the listener never wakes.
    bool waitReadable(const std::stop_token& stop, const Clock::time_point* deadline) {
        std::array<pollfd, 2> waits{{{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}}};
        for (;;) {
            timespec timeout{};
            const timespec* limit = nullptr;
            if (deadline) {
                const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout = {static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
                limit = &timeout;
            }
            const int ready = ::ppoll(waits.data(), waits.size(), limit, nullptr);
            if (stop.stop_requested()) return false;
            if (ready < 0) {
                if (errno == EINTR || errno == ENOMEM || errno == EAGAIN) continue;
                return false;
            }
            if (ready == 0) return true;
            if (waits[0].revents & POLLNVAL) return false;
            if (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) return true;
        }
    }

    // Runs on the main thread, posted by the reader: the handler once per datagram, in
    // arrival order, for as long as one call may take; posted again while more is there.
    void deliverSome() {
        if (m_stopped) return;
        {
            const std::lock_guard lock(m_lotsMutex);
            if (m_deliveringFree) return;  // the lot went out with an earlier call
        }
        const auto until = Clock::now() + kCallBudget;
        ++m_delivery.inside;
        m_inCall = true;
        bool more = true;
        while (!m_stopped) {
            if (m_position == m_delivering.size()) {
                std::unique_lock lock(m_lotsMutex);
                m_delivering.clear();
                m_position = 0;
                if (!m_go) {
                    // Done: the lot is the reader's to fill or to give back.
                    m_deliveringFree = true;
                    more = false;
                    // The reader gave back while this lot was still being delivered.
                    if (std::exchange(m_giveBackWanted, false)) releaseEmptyLots();
                    break;
                }
                // The delivered lot, emptied, is the next to fill.
                std::swap(m_filling, m_delivering);
                m_go = false;
                lock.unlock();
                m_lotsChanged.notify_all();
                continue;  // the lot may hold nothing that is delivered
            }
            const Parcel& lot = m_delivering;
            const Parcel::Entry& entry = lot.entry(m_position++);
            if (m_delivery.handler) {
                m_stream.reset(std::span<const std::uint8_t>(lot.data(entry), entry.length));
                assignIpv4(m_binding.PeerIP, entry.sender.sin_addr);
                m_binding.PeerPort = ntohs(entry.sender.sin_port);
                try {
                    m_delivery.handler(m_owner, m_stream, m_binding);
                } catch (...) {
                    // A handler that fails on one datagram does not end reception for the
                    // rest.
                }
                // A handler that replaced itself has returned: the next datagram is the new
                // one's.
                m_delivery.takeOver();
            }
            if (m_position % 16 == 0 && Clock::now() >= until) break;
        }
        m_inCall = false;
        --m_delivery.inside;
        m_delivery.takeOver();
        // The rest after the event loop has had its turn.
        if (more && !m_stopped) m_handover.post(m_posted);
    }

    // What the hand-over calls.
    struct Deliver {
        Impl* listener;
        void operator()() const { listener->deliverSome(); }
    };

    TIdUDPServer& m_owner;
    Handover& m_handover;
    Delivery& m_delivery;
    const int m_socket;
    const std::chrono::microseconds m_batchWindow;
    WakeEvent m_wake;  // first of what is built: see validWakeEvent

    Batch m_batch;         // the reader's
    bool m_grown = false;  // the reader's: the lots have grown past what is kept
    // The reader's: what it knows of the socket's buffer (see learnFrom).
    std::uint32_t m_capacity = 0;
    unsigned m_weight = kAssumedDatagramWeight;
    std::optional<std::uint32_t> m_drops;
    Clock::time_point m_readAsTheyCome{};  // until then close datagrams are not slept through
    std::mutex m_lotsMutex;
    std::condition_variable_any m_lotsChanged;
    Parcel m_filling;   // under m_lotsMutex
    bool m_go = false;  // under m_lotsMutex: the filling lot is to be delivered next
    // Under m_lotsMutex: the main thread is done with m_delivering, which is empty; else the
    // lot is the main thread's.
    bool m_deliveringFree = true;
    bool m_giveBackWanted = false;  // under m_lotsMutex: for the main thread, when it is done
    Parcel m_delivering;
    std::size_t m_position = 0;  // main thread: the next of m_delivering to deliver
    TIdBytesStream m_stream;
    TIdSocketHandle m_binding;
    bool m_inCall = false;   // main thread
    bool m_stopped = false;  // main thread: switched off from inside a delivery
    Deliver m_deliver{this};
    PostedCall m_posted{m_deliver};

    WorkerThread m_reader;  // last: it is stopped before anything it uses goes
};

UdpListener::UdpListener(TIdUDPServer& owner, Handover& handover, Delivery& delivery, int socket,
                         std::chrono::microseconds batchWindow)
    : m_impl(std::make_unique<Impl>(owner, handover, delivery, socket, batchWindow)) {}

UdpListener::~UdpListener() = default;

bool UdpListener::inCall() const noexcept { return m_impl->inCall(); }

void UdpListener::stopFromHandler() noexcept { m_impl->stopFromHandler(); }
