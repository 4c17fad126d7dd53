/*
 * Runs SCTP associations with usrsctp in its threadless mode, over packets that the owner carries.
 * Incoming packets have their checksum verified and go into the library, whose upcall schedules a
 * pump on the stack thread; the pump reads records, reassembles messages and raises the owner's
 * events. Outgoing messages wait in a queue that flush hands to the library, which emits packets
 * through conn_output. A shared ticker drives the library's timers and retries what could not be
 * sent. The registry, ticker and id counter are unlocked statics, so everything except the
 * congestion switch belongs on the stack thread.
 */
#include "libs/webrtc_stack/src/sctp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <usrsctp.h>

#include "libs/webrtc_stack/src/checksum.hpp"
#include "libs/webrtc_stack/src/engine.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace webrtc_stack::sctp {

namespace {

constexpr const char* kTarget = "webrtc::sctp";
// Asked for in both directions; the outbound number actually agreed arrives with SCTP_COMM_UP.
constexpr std::uint16_t kStreams = 1024;
// Taken off the packet size given: the IP header that the library counts in a path MTU.
constexpr std::uint32_t kIpHeader = 20;
// Room for a whole message of the largest size peers announce, plus queued ones.
constexpr int kSendBuffer = 1 << 20;
// One read from the library: a message longer than this comes in pieces.
constexpr std::size_t kReadSize = 65536;
constexpr std::uint32_t kUncongestedInitialCwnd = 1000;  // in MTUs
constexpr std::uint32_t kUncongestedReceiveBuffer = 4 << 20;
constexpr std::uint16_t kCauseUserInitiatedAbort = 0x000c;

// Read once in each open, so a change reaches associations opened afterwards. Atomic because the
// switch may be set from another thread.
std::atomic<bool> g_congestion_control_disabled{false};

// The library's own values, saved before open overrides them, so that turning congestion control
// back on can restore them.
struct Defaults {
    std::uint32_t initial_cwnd;
    std::uint32_t max_burst;
    std::uint32_t receive_buffer;
};

// Formats into a fixed buffer: text beyond 1023 characters is cut, and trailing line ends are
// stripped because each call becomes one log entry.
void debug_printer(const char* format, ...) {
    std::array<char, 1024> buffer{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    std::string_view text(buffer.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    ZLOG_DEBUG(kTarget, "{}", text);
}

}  // namespace

// Shared ownership lets a running pump keep this object alive when the owner destroys the
// Association inside an event.
struct Association::Impl : std::enable_shared_from_this<Association::Impl> {
    // Moves from Connecting to Up to Lost, or straight from Connecting to Lost. Nothing leaves
    // Lost.
    enum class State { Connecting, Up, Lost };

    std::uintptr_t id = 0;
    Events events;
    // Null before open and after close; code that may run at either time checks it first.
    struct ::socket* sock = nullptr;
    State state = State::Connecting;
    std::uint16_t outbound = 0;
    std::deque<Outgoing> queue;
    // Streams waiting for an outgoing reset. A stream leaves the set once the library accepts the
    // request and returns if the peer refuses it.
    std::set<std::uint16_t> resets;
    // Unfinished messages by stream: the ppid of the first piece and the bytes so far.
    std::map<std::uint16_t, std::pair<std::uint32_t, std::vector<std::uint8_t>>> partial;
    std::set<std::uint16_t> discarding;  // streams whose oversized message is still arriving
    std::size_t max_message_size = 0;
    std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(kReadSize);
    bool pump_scheduled = false;

    // Every live association by the id that usrsctp carries as its address; the stack
    // thread looks ids up, so a packet or event for a closed association goes nowhere.
    static std::map<std::uintptr_t, Impl*>& registry() {
        // Allocated and deliberately not freed, so it stays usable while other statics are
        // destroyed at exit.
        static auto* map = new std::map<std::uintptr_t, Impl*>();
        return *map;
    }

    static Impl* find(void* id) {
        auto& map = registry();
        auto it = map.find(reinterpret_cast<std::uintptr_t>(id));
        return it == map.end() ? nullptr : it->second;
    }

    // The static makes this run once per process. Port 0 turns UDP encapsulation off, and without
    // library threads the timers advance only through tick_timers.
    static const Defaults& initialise() {
        static const Defaults defaults = [] {
            usrsctp_init_nothreads(0, &Impl::conn_output, &debug_printer);
            // Checksums are ours, on both ways: see checksum.hpp.
            usrsctp_enable_crc32c_offload();
            // ECN marks could not travel: conn_output ignores the TOS argument and receive_packet
            // passes 0 for the ECN bits.
            usrsctp_sysctl_set_sctp_ecn_enable(0);
            return Defaults{usrsctp_sysctl_get_sctp_initial_cwnd(), usrsctp_sysctl_get_sctp_max_burst_default(),
                            usrsctp_sysctl_get_sctp_recvspace()};
        }();
        return defaults;
    }

    // Zero means that no ticker is registered; create and close rely on that.
    static std::uint64_t& ticker() {
        static std::uint64_t id = 0;
        return id;
    }

    static std::uint64_t& last_tick() {
        static std::uint64_t at = 0;
        return at;
    }

    // Tells the library how many milliseconds have passed: a last tick at 1000 and now 1010 give
    // 10. The flush afterwards retries messages held back by a full send buffer and resets that
    // were refused as busy.
    static void tick_timers() {
        const auto now = engine::now_ms();
        usrsctp_handle_timers(static_cast<std::uint32_t>(now - last_tick()));
        last_tick() = now;
        for (auto& [id, impl] : registry()) impl->flush();
    }

    // The checksum is written into the library's buffer in place, and must be there before the
    // owner sends the packet. An id no longer registered yields -1, which the library takes as a
    // failed send.
    static int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
        Impl* self = find(addr);
        if (self == nullptr || !self->events.send_packet) return -1;
        checksum::seal_sctp_packet({static_cast<std::uint8_t*>(buffer), length});
        return self->events.send_packet({static_cast<const std::uint8_t*>(buffer), length}) ? 0 : -1;
    }

    // Called from inside the library's own calls whenever the socket may have become
    // readable; the reading itself runs from the stack thread's loop, where the owner may do
    // anything in its events.
    static void upcall(struct ::socket*, void* arg, int) {
        if (Impl* self = find(arg)) self->schedule_pump();
    }

    // Many upcalls collapse into one posted run. The job carries the id and not a pointer, because
    // the association may be gone by the time it runs.
    void schedule_pump() {
        if (pump_scheduled) return;
        pump_scheduled = true;
        engine::post([id = this->id] {
            if (Impl* self = find(reinterpret_cast<void*>(id))) {
                auto keep = self->shared_from_this();
                // Cleared before pumping, so that an upcall during the pump can schedule another
                // run.
                self->pump_scheduled = false;
                self->pump();
            }
        });
    }

    // False once close() has removed the id. Asking this after an event is valid only while
    // something, such as keep above, still holds the object.
    bool alive() const { return find(reinterpret_cast<void*>(id)) == this; }

    // A socket with an error (the association is gone) is read to its end whatever the
    // owner's room: what it still holds is bounded by its buffer, and its news comes last.
    bool may_read() {
        if (!events.may_receive || events.may_receive()) return true;
        return (usrsctp_get_events(sock) & SCTP_EVENT_ERROR) != 0;
    }

    // Takes what the library holds while the owner has room; each record is handed on at
    // once, and the owner may close the association in any of its events.
    void pump() {
        while (sock != nullptr && alive()) {
            // Leaves the data in the library, which shrinks the window offered to the peer.
            // Reading starts again through resume_receiving or the next upcall.
            if (!may_read()) return;
            sctp_rcvinfo info{};
            socklen_t info_length = sizeof info;
            unsigned int info_type = 0;
            int flags = 0;
            sockaddr_conn from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = usrsctp_recvv(sock, read_buffer.data(), read_buffer.size(),
                                            reinterpret_cast<sockaddr*>(&from), &from_length, &info, &info_length,
                                            &info_type, &flags);
            if (n < 0) {
                // On a non-blocking socket these two codes only mean that everything has been
                // read.
                if (errno != EWOULDBLOCK && errno != EAGAIN)
                    lost(Loss::Failed, fmt::format("SCTP receive failed: {}", std::strerror(errno)));
                break;
            }
            if (n == 0) {
                lost(Loss::ClosedByPeer, "SCTP association shut down");
                break;
            }
            const auto length = static_cast<std::size_t>(n);
            if (flags & MSG_NOTIFICATION) {
                // The common header must have arrived whole before its type can be read; the
                // handlers then check the size of their own structure.
                if (length >= sizeof(sctp_notification::sctp_tlv))
                    notification(*reinterpret_cast<const sctp_notification*>(read_buffer.data()), length);
            } else if (info_type == SCTP_RECVV_RCVINFO) {
                // MSG_EOR marks the last piece. A message of 150000 bytes could come as 65536,
                // 65536 and 18928, with end true only for the third.
                message(info.rcv_sid, ntohl(info.rcv_ppid), read_buffer.data(), length, (flags & MSG_EOR) != 0);
            }
        }
        // The loop may have ended because an event closed the association. Otherwise, the same
        // wake-up may mean that send room has become free.
        if (alive()) flush();
    }

    void message(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t length, bool end) {
        if (discarding.contains(stream)) {
            if (end) discarding.erase(stream);
            return;
        }
        auto& [first_ppid, bytes] = partial[stream];
        // Later pieces do not change the ppid; the first one counts for the whole message.
        if (bytes.empty()) first_ppid = ppid;
        // Checked before copying, so the buffer never grows past the limit. With a limit of 100000
        // and 65536 bytes held, a piece of 40000 makes 105536 and drops the message; a total of
        // exactly 100000 passes.
        if (bytes.size() + length > max_message_size) {
            // What the peer still sends of it is dropped as it comes.
            partial.erase(stream);
            // If this was the last piece, nothing more of the message follows, and marking the
            // stream would swallow its next message.
            if (!end) discarding.insert(stream);
            ZLOG_DEBUG(kTarget, "SCTP message on stream {} over {} bytes dropped", stream, max_message_size);
            if (events.on_oversized) events.on_oversized(stream);
            return;
        }
        bytes.insert(bytes.end(), data, data + length);
        if (!end) return;
        // Message and ppid are taken out before the erase, which ends the two references into the
        // map. The event comes last, when no state here is half changed.
        auto whole = std::move(bytes);
        const auto whole_ppid = first_ppid;
        partial.erase(stream);
        if (events.on_message) events.on_message(stream, whole_ppid, std::move(whole));
    }

    // Only the first cause is reported, so on_lost fires at most once even when an end of stream
    // follows the notification. The socket and the queue stay as they are until close().
    void lost(Loss loss, std::string reason) {
        if (state == State::Lost) return;
        state = State::Lost;
        ZLOG_DEBUG(kTarget, "{}", reason);
        if (events.on_lost) events.on_lost(loss, std::move(reason));
    }

    void notification(const sctp_notification& n, std::size_t length) {
        switch (n.sn_header.sn_type) {
            case SCTP_ASSOC_CHANGE:
                if (length >= sizeof(sctp_assoc_change)) assoc_change(n.sn_assoc_change);
                break;
            case SCTP_STREAM_RESET_EVENT:
                if (length >= sizeof(sctp_stream_reset_event)) stream_reset(n.sn_strreset_event, length);
                break;
            default: break;
        }
    }

    void assoc_change(const sctp_assoc_change& change) {
        switch (change.sac_state) {
            case SCTP_COMM_UP:
                // A repeated SCTP_COMM_UP must not announce the association twice or revive a lost
                // one.
                if (state != State::Connecting) return;
                state = State::Up;
                outbound = change.sac_outbound_streams;
                ZLOG_DEBUG(kTarget, "SCTP association up: {} outbound, {} inbound streams", change.sac_outbound_streams,
                           change.sac_inbound_streams);
                if (events.on_up) events.on_up();
                break;
            case SCTP_COMM_LOST:
            case SCTP_SHUTDOWN_COMP:
            case SCTP_CANT_STR_ASSOC: {
                // A completed shutdown counts as the peer's doing, and so does an abort with the
                // user-initiated cause, which is what close() sends from the other side. Any other
                // loss, including a failed start, is Failed.
                const bool by_peer = change.sac_state == SCTP_SHUTDOWN_COMP ||
                                     (change.sac_state == SCTP_COMM_LOST && change.sac_error == kCauseUserInitiatedAbort);
                lost(by_peer ? Loss::ClosedByPeer : Loss::Failed,
                     fmt::format("SCTP association lost (state {}, error {})", change.sac_state, change.sac_error));
                break;
            }
            default: break;
        }
    }

    void stream_reset(const sctp_stream_reset_event& event, std::size_t length) {
        // The length in the event is capped by what was actually received, so the list is not read
        // past its end. With a header of 12 bytes and 16 in total, (16 - 12) / 2 gives 2 streams;
        // a shorter event gives 0 instead of wrapping around.
        const std::size_t listed = std::min<std::size_t>(event.strreset_length, length);
        const std::size_t count =
            listed < sizeof(sctp_stream_reset_event) ? 0 : (listed - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        std::vector<std::uint16_t> streams(event.strreset_stream_list, event.strreset_stream_list + count);
        if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
            // Refused now, so ask again once the peer is ready.
            if (event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) resets.insert(streams.begin(), streams.end());
            return;
        }
        if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
            // The peer has ended these streams, so an unfinished or discarded message on them will
            // not be completed; leftovers would mix into the stream's next use.
            for (auto s : streams) {
                partial.erase(s);
                discarding.erase(s);
            }
            if (events.on_incoming_reset) events.on_incoming_reset(streams);
            // The owner may have closed the association in the event above; one notification can
            // carry both directions.
            if (!alive()) return;
        }
        if (event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
            if (events.on_outgoing_reset) events.on_outgoing_reset(streams);
        }
    }

    void set_nodelay(bool on) {
        const int value = on ? 1 : 0;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &value, sizeof value);
    }

    // Hands queued messages to the association while it has room, then queued resets.
    void flush() {
        if (state != State::Up || sock == nullptr) return;
        // Several messages at once share packets: the library holds each back while data is
        // in flight, until the last one sends everything.
        const bool bundle = queue.size() > 1;
        if (bundle) set_nodelay(false);
        while (!queue.empty()) {
            // Switched back on before the last message, so that sending it releases the ones held
            // back.
            if (bundle && queue.size() == 1) set_nodelay(true);
            auto& m = queue.front();
            sctp_sendv_spa spa{};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = m.stream;
            spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
            spa.sendv_sndinfo.snd_flags = m.ordered ? 0 : SCTP_UNORDERED;
            // The retransmission limit wins when both limits are set. With neither, the message is
            // sent fully reliably.
            if (m.max_retransmits) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
                spa.sendv_prinfo.pr_value = *m.max_retransmits;
            } else if (m.max_lifetime_ms) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
                spa.sendv_prinfo.pr_value = *m.max_lifetime_ms;
            }
            const ssize_t sent =
                usrsctp_sendv(sock, m.data.data(), m.data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            // The buffer is full: the message stays at the front, so order is kept, and a later
            // flush tries again. With one message left, the option was already restored above.
            if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                if (bundle && queue.size() > 1) set_nodelay(true);
                break;
            }
            // Taken off the queue before its callback runs, because the callback may send again
            // and re-enter flush. The reference m is dead after the pop.
            Outgoing done = std::move(m);
            queue.pop_front();
            if (done.done) {
                if (sent < 0) {
                    done.done(fail(Error::from_errno(errno, "SCTP send")));
                } else {
                    // Success means that the library accepted the message, not that the peer has
                    // received it.
                    done.done({});
                }
            }
        }
        flush_resets();
    }

    void flush_resets() {
        std::vector<std::uint16_t> ready;
        for (auto s : resets) {
            // A stream with messages still queued is held back; resetting it now would let them go
            // out after the reset.
            const bool queued = std::any_of(queue.begin(), queue.end(), [s](const Outgoing& m) { return m.stream == s; });
            if (!queued) ready.push_back(s);
        }
        if (ready.empty()) return;
        // The request ends in a variable list: three streams add 6 bytes to the fixed part.
        std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + ready.size() * sizeof(std::uint16_t));
        auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
        request->srs_assoc_id = SCTP_ALL_ASSOC;
        request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        request->srs_number_streams = static_cast<std::uint16_t>(ready.size());
        std::copy(ready.begin(), ready.end(), request->srs_stream_list);
        // Acceptance only starts the reset; its outcome arrives in stream_reset. The busy codes
        // below keep the streams for the next flush, while any other error gives them up.
        if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, static_cast<socklen_t>(buffer.size())) ==
            0) {
            for (auto s : ready) resets.erase(s);
        } else if (errno != EBUSY && errno != EALREADY && errno != EAGAIN && errno != EINPROGRESS) {
            ZLOG_DEBUG(kTarget, "SCTP stream reset failed: {}", std::strerror(errno));
            for (auto s : ready) resets.erase(s);
        }
    }

    void fail_queue(const std::string& reason) {
        // The queue is emptied first, so a callback that sends again does not alter the list being
        // walked.
        auto pending = std::move(queue);
        queue.clear();
        for (auto& m : pending) {
            if (m.done) m.done(fail(Error::broken_pipe(reason)));
        }
    }

    // Options and event subscriptions are set before connecting, so the association starts with
    // them and its SCTP_COMM_UP is not missed. Connecting does not block: success here means only
    // that the attempt has begun, and on_up reports the rest. A failure returns without cleaning
    // up, which is left to close().
    Result<void> open(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t path_mtu) {
        const auto& defaults = initialise();
        const bool uncongested = g_congestion_control_disabled.load();
        // These settings belong to the whole library and not to a socket, so each open writes them
        // in either mode. A burst of 0 means no limit.
        usrsctp_sysctl_set_sctp_initial_cwnd(uncongested ? kUncongestedInitialCwnd : defaults.initial_cwnd);
        usrsctp_sysctl_set_sctp_max_burst_default(uncongested ? 0 : defaults.max_burst);
        usrsctp_sysctl_set_sctp_recvspace(uncongested ? kUncongestedReceiveBuffer : defaults.receive_buffer);

        usrsctp_register_address(reinterpret_cast<void*>(id));
        // No receive callback: the library would hand over everything at once, and keeping
        // data in its buffer is what closes the receive window on a peer we cannot keep up with.
        sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
        if (sock == nullptr) return fail(Error::from_errno(errno, "SCTP socket"));
        // The stack thread must not block in the library; pump and flush depend on getting
        // EWOULDBLOCK instead.
        usrsctp_set_non_blocking(sock, 1);
        usrsctp_set_upcall(sock, &Impl::upcall, reinterpret_cast<void*>(id));
        const int on = 1;
        // Without this, reads carry no stream or ppid, and pump would pass no data on.
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
        usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
        sctp_initmsg init{};
        init.sinit_num_ostreams = kStreams;
        init.sinit_max_instreams = kStreams;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
        for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
            sctp_event event{};
            event.se_assoc_id = SCTP_ALL_ASSOC;
            event.se_on = 1;
            event.se_type = type;
            usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
        }
        sockaddr_conn local{};
        local.sconn_family = AF_CONN;
        local.sconn_port = htons(local_port);
        // The id serves as the address of both ends; the library hands it back to conn_output,
        // which finds the association by it.
        local.sconn_addr = reinterpret_cast<void*>(id);
        if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
            return fail(Error::from_errno(errno, "SCTP bind"));
        // The endpoint's default, before the association exists: the library cuts messages
        // into pieces by the smallest MTU the association ever had, which a later, larger path
        // MTU does not raise.
        sctp_paddrparams params{};
        params.spp_assoc_id = SCTP_FUTURE_ASSOC;
        params.spp_flags = SPP_PMTUD_DISABLE;
        params.spp_pathmtu = path_mtu;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
        sockaddr_conn remote = local;
        remote.sconn_port = htons(remote_port);
        // Both peers connect: the simultaneous open of data channels.
        if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)
            return fail(Error::from_errno(errno, "SCTP connect"));
        // The same fixed MTU again, this time for the peer's address on the association that
        // connect has created.
        params = {};
        std::memcpy(&params.spp_address, &remote, sizeof remote);
        params.spp_flags = SPP_PMTUD_DISABLE;
        params.spp_pathmtu = path_mtu;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
        return {};
    }

    // The id stays registered until the socket is closed, because the ABORT leaves through
    // conn_output, which looks it up. It also has to cope with an open that failed before there
    // was a socket.
    void close() {
        if (sock != nullptr) {
            // Removed first, so that closing does not schedule another pump.
            usrsctp_set_upcall(sock, nullptr, nullptr);
            // A linger of 0 sends ABORT with a user-initiated cause: the peer learns at once.
            linger now{1, 0};
            usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            usrsctp_close(sock);
            sock = nullptr;
        }
        usrsctp_deregister_address(reinterpret_cast<void*>(id));
        registry().erase(id);
        // The last association takes the ticker with it; create starts a new one when needed.
        if (registry().empty() && ticker() != 0) {
            engine::remove_ticker(ticker());
            ticker() = 0;
        }
        // Comes last: a callback that sends again finds no socket and gets its failure at once.
        fail_queue("SCTP association closed");
    }
};

void set_congestion_control_disabled(bool disabled) { g_congestion_control_disabled.store(disabled); }
bool congestion_control_disabled() { return g_congestion_control_disabled.load(); }

Association::Association(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Association>> Association::create(Events events, std::uint16_t local_port,
                                                         std::uint16_t remote_port, std::size_t max_message_size,
                                                         std::size_t max_packet_size) {
    // Starts at 1 and is not reused, so a late event for an old id cannot reach a newer
    // association.
    static std::uintptr_t next_id = 1;
    auto impl = std::make_shared<Impl>();
    impl->id = next_id++;
    impl->events = std::move(events);
    impl->max_message_size = max_message_size;
    // The registry holds a plain pointer, so close() must remove it before the object dies; the
    // destructor below sees to that.
    Impl::registry().emplace(impl->id, impl.get());
    if (Impl::ticker() == 0) {
        // Set before the ticker starts, or the first tick would count all the time without
        // associations as elapsed.
        Impl::last_tick() = engine::now_ms();
        Impl::ticker() = engine::add_ticker(&Impl::tick_timers);
    }
    // From here on the Association owns the cleanup: if open fails, its destructor closes the
    // socket and unregisters the id.
    std::unique_ptr<Association> association(new Association(impl));
    // A packet size of 1200 gives 1180. The size must be above 20, since the unsigned subtraction
    // would wrap.
    const auto path_mtu = static_cast<std::uint32_t>(max_packet_size) - kIpHeader;
    if (auto opened = impl->open(local_port, remote_port, path_mtu); !opened) return fail(opened.error());
    return association;
}

Association::~Association() { impl_->close(); }

void Association::receive_packet(std::span<std::uint8_t> packet) {
    if (impl_->sock == nullptr) return;
    // The library takes the checksum as checked (see initialise); a damaged packet is lost.
    if (!checksum::sctp_packet_intact(packet)) {
        ZLOG_DEBUG(kTarget, "SCTP packet of {} bytes with a bad checksum dropped", packet.size());
        return;
    }
    usrsctp_conninput(reinterpret_cast<void*>(impl_->id), packet.data(), packet.size(), 0);
    // The packet may have acknowledged data and so made room for queued messages.
    impl_->flush();
}

void Association::send(Outgoing message) {
    std::vector<Outgoing> one;
    one.push_back(std::move(message));
    send(std::move(one));
}

// The whole batch is queued before the flush, which is what lets flush see several messages and
// bundle them. While connecting they simply wait; after a loss or close each callback gets its
// error before this returns.
void Association::send(std::vector<Outgoing> messages) {
    if (impl_->state == Impl::State::Lost || impl_->sock == nullptr) {
        for (auto& message : messages) {
            if (message.done) message.done(fail(Error::broken_pipe("SCTP association closed")));
        }
        return;
    }
    for (auto& message : messages) impl_->queue.push_back(std::move(message));
    impl_->flush();
}

// The set absorbs repeated requests, and before the association is up the reset just waits.
void Association::reset_stream(std::uint16_t stream) {
    impl_->resets.insert(stream);
    impl_->flush();
}

// To be called when the owner has room again after may_receive returned false. It only posts the
// pump, so no event fires inside this call.
void Association::resume_receiving() {
    if (impl_->sock != nullptr) impl_->schedule_pump();
}

// Zero until the association is up.
std::uint16_t Association::outbound_streams() const { return impl_->outbound; }

}  // namespace webrtc_stack::sctp
