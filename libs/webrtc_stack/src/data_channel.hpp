#pragma once

// Data channels inside the stack: their establishment messages (DATA_CHANNEL_OPEN and ACK)
// and the state that the handles of the interface share with the peer connection.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/webrtc_stack/src/engine.hpp"
#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace webrtc_stack::data_channel {

// The establishment messages of a data channel.
namespace dcep {

inline constexpr std::uint8_t kOpen = 0x03;
inline constexpr std::uint8_t kAck = 0x02;

struct OpenMessage {
    std::uint8_t channel_type = 0x00;
    std::uint16_t priority = 0;
    std::uint32_t reliability_parameter = 0;
    std::string label;
    std::string protocol;

    bool operator==(const OpenMessage&) const = default;
};

OpenMessage open_for(std::string label, const DataChannelInit& init);
std::vector<std::uint8_t> encode(const OpenMessage& message);
Result<OpenMessage> decode_open(std::span<const std::uint8_t> message);
// The options that a received open message asks for.
DataChannelInit options_of(const OpenMessage& message);

}  // namespace dcep

namespace detail {

struct Channel;

// The bytes that received messages hold until their readers take them, shared by the
// channels of one connection. Once it is full the connection stops taking data from SCTP,
// whose receive window then slows the peer; readers start it again once half is free.
class ReceiveBudget {
public:
    // What one queued message costs: its bytes and its bookkeeping, so that a flood of
    // empty messages is bounded too.
    static constexpr std::size_t kMessageOverhead = 64;

    static std::size_t cost(std::size_t message_size) { return message_size + kMessageOverhead; }

    explicit ReceiveBudget(std::size_t limit) : limit_(limit) {}

    // Called once, before any channel uses the budget, with what restarts the reading.
    void set_resume(std::function<void()> resume) { resume_ = std::move(resume); }

    // Stack thread: whether reading may go on; false marks the reading as stopped.
    bool admit();
    // Stack thread: a message was queued.
    void add(std::size_t bytes) { queued_.fetch_add(bytes); }
    // Any thread: a queued message was taken or dropped.
    void release(std::size_t bytes);
    std::size_t queued() const { return queued_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> stopped_{false};
    std::function<void()> resume_;
};

// Messages that writers handed over on their own threads, on their way to SCTP, shared by
// the channels of one connection. A writer goes on as soon as its message is queued, without
// a round trip to the stack thread; it waits only while the queue and what SCTP has not yet
// taken from it hold more than the bound.
class SendQueue {
public:
    struct Item {
        std::weak_ptr<Channel> channel;  // weak: a channel holds its queue
        std::vector<std::uint8_t> message;
    };
    enum class Offer { Queued, Full, Closed };

    explicit SendQueue(std::size_t limit) : limit_(limit) {}

    // Called once, before any channel uses the queue, with what makes the stack thread take
    // the queued messages.
    void set_drain(std::function<void()> drain) { drain_ = std::move(drain); }

    // Any thread: queues a copy of `message`; Full while the queue is full (wait on room()),
    // Closed once it was cleared. A queue holding nothing takes any message.
    Offer offer(const std::shared_ptr<Channel>& channel, std::span<const std::uint8_t> message);
    // Stack thread: what was queued since the last take.
    std::deque<Item> take();
    // Stack thread: `bytes` of a taken message left the queue's count: SCTP took them, or
    // they were dropped.
    void settle(std::size_t bytes);
    // Stack thread: drops what is queued and takes nothing more; the connection has ended.
    void clear();

    const engine::Notifier& room() const { return room_; }

private:
    const std::size_t limit_;
    std::mutex lock_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;  // queued, and taken but not yet settled
    bool draining_ = false;  // a take is on its way to the stack thread
    bool closed_ = false;
    std::function<void()> drain_;
    engine::Notifier room_;
};

// What a channel handle asks of the peer connection that carries it; called on the stack
// thread.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    virtual void close_channel(const std::shared_ptr<Channel>& channel, engine::Reply<void> reply) = 0;
};

// One channel, shared by its handles and its peer connection.
struct Channel {
    using OpenHandler = std::function<runtime::Task<void>()>;

    // Fixed at creation.
    std::string label;
    DataChannelInit options;
    bool detachable = false;
    std::weak_ptr<ChannelHost> host;
    // Weak: a queued callback may hold this channel, and must not keep its own queue alive
    // once the connection is gone. None for a placeholder.
    std::weak_ptr<engine::CallbackQueue> callbacks;

    std::atomic<int> id{-1};
    std::atomic<DataChannelState> state{DataChannelState::Connecting};
    // The largest message the peer takes (0: any), known once the channel is open.
    std::atomic<std::size_t> peer_limit{0};

    // Stack thread only.
    bool acknowledged = false;  // unordered sending waits for the peer's ACK
    bool reset_requested = false;
    bool reset_outgoing_done = false;
    bool reset_incoming_seen = false;

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // Gives back what its unread messages held.
    ~Channel();

    // Queues a received message for the readers.
    void deliver(std::vector<std::uint8_t> message);
    // No further message arrives; readers get the queued ones, then the end.
    void end();
    // Like end(), but readers get `error` once before the end.
    void end_with(Error error);
    // Drops the queued messages and gives back what they held.
    void drop_unread();
    // Runs the open handler once, now or when it is set.
    void announce_open();
    void set_open_handler(OpenHandler handler);

    // None for a placeholder.
    std::shared_ptr<ReceiveBudget> budget;
    std::shared_ptr<SendQueue> outbox;

    std::mutex lock;
    std::deque<std::vector<std::uint8_t>> inbox;
    bool ended = false;
    std::optional<Error> failure;
    OpenHandler open_handler;
    bool open_announced = false;
    bool open_fired = false;
    engine::Notifier arrivals;
};

}  // namespace detail

}  // namespace webrtc_stack::data_channel
