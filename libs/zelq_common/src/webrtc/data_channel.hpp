#pragma once

// Data channels: their establishment messages (DATA_CHANNEL_OPEN and ACK), the handle a
// peer connection gives out, and the detached (raw) handle that reads and writes whole
// messages without blocking a thread.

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

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc/engine.hpp"

namespace zelq_common::webrtc::data_channel {

struct DataChannelInit {
    bool ordered = true;
    std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
    std::optional<std::uint16_t> max_retransmits;
    std::string protocol;
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

std::string_view to_string(DataChannelState state);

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

// What a channel handle asks of the peer connection that carries it; called on the stack
// thread.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    virtual void send_message(const std::shared_ptr<Channel>& channel, std::vector<std::uint8_t> message,
                              engine::Reply<std::size_t> reply) = 0;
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

    // Stack thread only.
    bool acknowledged = false;  // unordered sending waits for the peer's ACK
    bool reset_requested = false;
    bool reset_outgoing_done = false;
    bool reset_incoming_seen = false;

    // Queues a received message for the readers.
    void deliver(std::vector<std::uint8_t> message);
    // No further message arrives; readers get the queued ones, then the end.
    void end();
    // Runs the open handler once, now or when it is set.
    void announce_open();
    void set_open_handler(OpenHandler handler);

    std::mutex lock;
    std::deque<std::vector<std::uint8_t>> inbox;
    bool ended = false;
    OpenHandler open_handler;
    bool open_announced = false;
    bool open_fired = false;
    engine::Notifier arrivals;
};

}  // namespace detail

// A detached channel: whole messages in and out, without the channel's event handlers.
class RawChannel {
public:
    explicit RawChannel(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

    // Reads the next whole message into `buffer` and gives its length; 0 when the message was
    // empty or the channel has ended (and stays 0 from then on). A message longer than the
    // buffer fails the read and stays queued.
    runtime::Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

    // Sends one whole binary message; done when the stack has taken it.
    runtime::Task<Result<std::size_t>> write(std::span<const std::uint8_t> message);

    runtime::Task<Result<void>> close();

private:
    std::shared_ptr<detail::Channel> channel_;
};

class DataChannel {
public:
    using OpenHandler = detail::Channel::OpenHandler;

    explicit DataChannel(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

    // A channel of no connection: it never opens, and closing it does nothing.
    static std::shared_ptr<DataChannel> placeholder();

    const std::string& label() const { return channel_->label; }
    bool ordered() const { return channel_->options.ordered; }
    std::optional<std::uint16_t> max_packet_life_time() const { return channel_->options.max_packet_life_time; }
    std::optional<std::uint16_t> max_retransmits() const { return channel_->options.max_retransmits; }
    const std::string& protocol() const { return channel_->options.protocol; }
    std::optional<std::uint16_t> id() const;
    DataChannelState ready_state() const { return channel_->state.load(); }

    // Called once when the channel opens; at once when it is already open.
    void on_open(OpenHandler handler) { channel_->set_open_handler(std::move(handler)); }

    runtime::Task<Result<void>> close();

    // The raw handle; needs detached data channels in the setting engine and an opened channel.
    Result<std::shared_ptr<RawChannel>> detach() const;

private:
    std::shared_ptr<detail::Channel> channel_;
};

}  // namespace zelq_common::webrtc::data_channel
