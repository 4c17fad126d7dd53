/*
 * Converts channel options to and from DATA_CHANNEL_OPEN messages and moves data between the
 * application's coroutines and the stack. Incoming messages are charged to a ReceiveBudget and
 * wait in the channel's inbox until read takes them and releases the charge. Outgoing ones pass
 * through a SendQueue: write offers, the draining side takes, and settle makes room again. A
 * coroutine that may wait notes the signal's version before it looks at the queue, so a change in
 * between still wakes it.
 */
#include "libs/webrtc_stack/src/data_channel.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace webrtc_stack::data_channel {

namespace {

// Channel types of DATA_CHANNEL_OPEN: bit 0x80 is "unordered", the low bits the reliability.
constexpr std::uint8_t kUnordered = 0x80;
constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kPartialRetransmits = 0x01;
constexpr std::uint8_t kPartialTimed = 0x02;
// One byte each for message type and channel type, two for priority, four for the reliability
// parameter and two for each length make 12.
constexpr std::size_t kOpenHeader = 12;

// Reads high byte first, so 0x01 0x02 gives 258. Bounds are the caller's duty; decode_open checks
// the header size first.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The casts come before the shifts because a byte promotes to int, where 0x80 << 24 would not fit.
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The work holds its own reference, so the channel lives until the work has run. With the host
// gone nobody else can close it, so it is ended here: waiting readers wake and the reply is a
// success.
runtime::Task<Result<void>> close_channel(std::shared_ptr<detail::Channel> channel) {
    auto work = [channel](engine::Reply<void> reply) {
        if (auto host = channel->host.lock()) {
            host->close_channel(channel, reply);
            return;
        }
        channel->end();
        channel->state = DataChannelState::Closed;
        reply({});
    };
    Result<void> closed = co_await engine::call<void>(std::move(work));
    co_return closed;
}

}  // namespace

std::string_view to_string(DataChannelState state) {
    switch (state) {
        case DataChannelState::Connecting: return "connecting";
        case DataChannelState::Open: return "open";
        case DataChannelState::Closing: return "closing";
        case DataChannelState::Closed: return "closed";
    }
    return "closed";
}

namespace dcep {

// A message carries one reliability kind, so max_retransmits wins when both limits are set.
// Unordered with max_retransmits 3 gives type 0x81 and parameter 3.
OpenMessage open_for(std::string label, const DataChannelInit& init) {
    OpenMessage m;
    m.channel_type = init.ordered ? 0 : kUnordered;
    if (init.max_retransmits) {
        m.channel_type |= kPartialRetransmits;
        m.reliability_parameter = *init.max_retransmits;
    } else if (init.max_packet_life_time) {
        m.channel_type |= kPartialTimed;
        m.reliability_parameter = *init.max_packet_life_time;
    } else {
        m.channel_type |= kReliable;
    }
    m.label = std::move(label);
    m.protocol = init.protocol;
    return m;
}

std::vector<std::uint8_t> encode(const OpenMessage& m) {
    std::vector<std::uint8_t> out;
    out.reserve(kOpenHeader + m.label.size() + m.protocol.size());
    auto put16 = [&](std::size_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    out.push_back(kOpen);
    out.push_back(m.channel_type);
    put16(m.priority);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(m.reliability_parameter >> shift));
    // Both lengths come before either text; decode_open finds the protocol by skipping the label's
    // length.
    put16(m.label.size());
    put16(m.protocol.size());
    out.insert(out.end(), m.label.begin(), m.label.end());
    out.insert(out.end(), m.protocol.begin(), m.protocol.end());
    return out;
}

Result<OpenMessage> decode_open(std::span<const std::uint8_t> b) {
    if (b.size() < kOpenHeader || b[0] != kOpen)
        return fail(Error::invalid_data("DATA_CHANNEL_OPEN message is too short"));
    OpenMessage m;
    m.channel_type = b[1];
    m.priority = read16(b, 2);
    m.reliability_parameter = read32(b, 4);
    const std::size_t label_length = read16(b, 8);
    const std::size_t protocol_length = read16(b, 10);
    // Each length is at most 65535, so the sum cannot overflow. A 5-byte label with no protocol
    // needs 17 bytes; bytes beyond the stated lengths are ignored.
    if (b.size() < kOpenHeader + label_length + protocol_length)
        return fail(Error::invalid_data("DATA_CHANNEL_OPEN message is truncated"));
    const auto* text = reinterpret_cast<const char*>(b.data() + kOpenHeader);
    m.label.assign(text, label_length);
    m.protocol.assign(text + label_length, protocol_length);
    // The order bit is masked off first, so 0x82 passes as 0x02 while 0x03 is refused.
    const std::uint8_t reliability = m.channel_type & ~kUnordered;
    if (reliability != kReliable && reliability != kPartialRetransmits && reliability != kPartialTimed)
        return fail(Error::invalid_data(fmt::format("unknown data channel type 0x{:02x}", m.channel_type)));
    return m;
}

DataChannelInit options_of(const OpenMessage& m) {
    DataChannelInit init;
    init.ordered = (m.channel_type & kUnordered) == 0;
    // The wire has 32 bits and the option 16, so larger values are capped: 70000 becomes 65535,
    // where a plain cast would give 4464.
    const auto parameter = static_cast<std::uint16_t>(std::min<std::uint32_t>(m.reliability_parameter, 0xffff));
    switch (m.channel_type & ~kUnordered) {
        case kPartialRetransmits: init.max_retransmits = parameter; break;
        case kPartialTimed: init.max_packet_life_time = parameter; break;
        default: break;
    }
    init.protocol = m.protocol;
    return init;
}

}  // namespace dcep

namespace detail {

// False tells the caller to stop reading; the mark left in stopped_ is what lets a later release
// call resume_.
bool ReceiveBudget::admit() {
    if (queued_.load() < limit_) return true;
    stopped_.store(true);
    // A reader that took its messages between the look above and the mark would not know
    // to restart the reading: look once more.
    if (queued_.load() >= limit_) return false;
    // A release in between may already have taken the mark and called resume_, so resume_ can run
    // even though this returns true.
    stopped_.store(false);
    return true;
}

// fetch_sub returns the old count, hence the second subtraction. Reading resumes only below half
// the limit, so it does not flip with each message: with a limit of 1000, 499 resumes and 500 does
// not. The exchange lets one of several concurrent releases make the call.
void ReceiveBudget::release(std::size_t bytes) {
    const std::size_t after = queued_.fetch_sub(bytes) - bytes;
    if (after < limit_ / 2 && stopped_.exchange(false) && resume_) resume_();
}

SendQueue::Offer SendQueue::offer(const std::shared_ptr<Channel>& channel, std::span<const std::uint8_t> message) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (closed_) return Offer::Closed;
        // When nothing is outstanding a message of any size is taken, since one larger than the
        // limit could otherwise never be sent.
        if (bytes_ != 0 && bytes_ + message.size() > limit_) return Offer::Full;
        items_.push_back(Item{channel, std::vector<std::uint8_t>(message.begin(), message.end())});
        bytes_ += message.size();
        // Only the first offer after a take wakes the drainer; later ones join the batch it will
        // collect.
        wake = !std::exchange(draining_, true);
    }
    // Called with the lock released, so drain_ may itself call take.
    if (wake && drain_) drain_();
    return Offer::Queued;
}

// The mark is cleared under the same lock that empties the queue, so the next offer wakes the
// drainer again. bytes_ stays as it is: taken messages count against the limit until settle.
std::deque<SendQueue::Item> SendQueue::take() {
    std::lock_guard guard(lock_);
    draining_ = false;
    return std::exchange(items_, {});
}

void SendQueue::settle(std::size_t bytes) {
    {
        std::lock_guard guard(lock_);
        // The min stops the count at zero instead of letting it wrap.
        bytes_ -= std::min(bytes, bytes_);
    }
    room_.notify();
}

void SendQueue::clear() {
    // Declared outside the locked block, so the items, and perhaps the last reference to a
    // channel, are destroyed after the lock is released.
    std::deque<Item> dropped;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        dropped.swap(items_);
        for (const auto& item : dropped) bytes_ -= std::min(item.message.size(), bytes_);
    }
    // Waiting writers wake, offer again and get Closed.
    room_.notify();
}

Channel::~Channel() { drop_unread(); }

// Unread messages are still charged to the budget, so dropping them without this release would
// hold that share for good.
void Channel::drop_unread() {
    std::deque<std::vector<std::uint8_t>> dropped;
    {
        std::lock_guard guard(lock);
        dropped.swap(inbox);
    }
    std::size_t held = 0;
    for (const auto& message : dropped) held += ReceiveBudget::cost(message.size());
    if (budget && held != 0) budget->release(held);
}

void Channel::deliver(std::vector<std::uint8_t> message) {
    {
        std::lock_guard guard(lock);
        if (ended) return;
        // Charged before a reader can see the message; otherwise its release could come first and
        // take the count below zero.
        if (budget) budget->add(ReceiveBudget::cost(message.size()));
        inbox.push_back(std::move(message));
    }
    arrivals.notify();
}

// The first ending wins and later calls do nothing. Messages already in the inbox stay readable,
// because read looks there before it looks at ended.
void Channel::end() {
    {
        std::lock_guard guard(lock);
        if (ended) return;
        ended = true;
    }
    arrivals.notify();
}

void Channel::end_with(Error error) {
    {
        std::lock_guard guard(lock);
        if (ended) return;
        ended = true;
        failure = std::move(error);
    }
    arrivals.notify();
}

// Works as a pair with set_open_handler: whichever comes second finds both the opening and the
// handler and queues the call. open_fired, guarded by the lock, keeps it to one call per channel,
// so a handler set after that is stored but not run.
void Channel::announce_open() {
    OpenHandler handler;
    {
        std::lock_guard guard(lock);
        open_announced = true;
        if (!open_handler || open_fired) return;
        open_fired = true;
        handler = open_handler;
    }
    if (auto queue = callbacks.lock()) queue->push(std::move(handler));
}

void Channel::set_open_handler(OpenHandler handler) {
    OpenHandler run;
    {
        std::lock_guard guard(lock);
        open_handler = std::move(handler);
        if (!open_announced || open_fired || !open_handler) return;
        open_fired = true;
        run = open_handler;
    }
    if (auto queue = callbacks.lock()) queue->push(std::move(run));
}

}  // namespace detail

runtime::Task<Result<std::size_t>> RawChannel::read(std::span<std::uint8_t> buffer) {
    // This reference keeps the channel alive while the coroutine is suspended, even if the
    // RawChannel goes away.
    auto channel = channel_;
    for (;;) {
        // The version first: a message that lands after the look below still wakes us.
        const auto seen = channel->arrivals.version();
        {
            std::lock_guard guard(channel->lock);
            if (!channel->inbox.empty()) {
                auto& message = channel->inbox.front();
                // The message stays at the front of the inbox, so the caller can try again with a
                // larger buffer.
                if (message.size() > buffer.size())
                    co_return fail(Error::invalid_input(fmt::format(
                        "a message of {} bytes does not fit the read buffer of {} bytes", message.size(), buffer.size())));
                std::copy(message.begin(), message.end(), buffer.begin());
                const std::size_t length = message.size();
                const std::size_t cost = detail::ReceiveBudget::cost(message.size());
                channel->inbox.pop_front();
                if (channel->budget) channel->budget->release(cost);
                co_return length;
            }
            if (channel->ended) {
                // The failure is moved out, so one read reports it and later reads return 0, the
                // plain end.
                if (auto failure = std::exchange(channel->failure, std::nullopt)) co_return fail(std::move(*failure));
                co_return std::size_t{0};
            }
        }
        auto changed = co_await channel->arrivals.changed_since(seen);
        if (!changed) co_return fail(changed.error());
    }
}

// Success means the message was queued, not that it was sent. The bytes are copied only once an
// offer is accepted, so the caller must keep them valid until the task finishes. State and limit
// are looked at again after each wait, as either may have changed.
runtime::Task<Result<std::size_t>> RawChannel::write(std::span<const std::uint8_t> message) {
    auto channel = channel_;
    for (;;) {
        const auto state = channel->state.load();
        if (!channel->outbox || channel->host.expired() || state == DataChannelState::Closing ||
            state == DataChannelState::Closed)
            co_return fail(Error::broken_pipe("data channel is closed"));
        if (state != DataChannelState::Open) co_return fail(Error::other("data channel is not open"));
        const std::size_t limit = channel->peer_limit.load();
        // A peer limit of 0 means no limit.
        if (limit != 0 && message.size() > limit)
            co_return fail(Error::invalid_input(
                fmt::format("a message of {} bytes is over the peer's limit of {} bytes", message.size(), limit)));
        // The version first: room that is made after the offer below still wakes us.
        const auto seen = channel->outbox->room().version();
        const auto offered = channel->outbox->offer(channel, message);
        if (offered == detail::SendQueue::Offer::Queued) co_return message.size();
        if (offered == detail::SendQueue::Offer::Closed) co_return fail(Error::broken_pipe("data channel is closed"));
        auto changed = co_await channel->outbox->room().changed_since(seen);
        if (!changed) co_return fail(changed.error());
    }
}

runtime::Task<Result<void>> RawChannel::close() { return close_channel(channel_); }

// The new channel has no host, so closing it takes the local path in close_channel.
std::shared_ptr<DataChannel> DataChannel::placeholder() {
    return std::make_shared<DataChannel>(std::make_shared<detail::Channel>());
}

const std::string& DataChannel::label() const { return channel_->label; }
bool DataChannel::ordered() const { return channel_->options.ordered; }
std::optional<std::uint16_t> DataChannel::max_packet_life_time() const { return channel_->options.max_packet_life_time; }
std::optional<std::uint16_t> DataChannel::max_retransmits() const { return channel_->options.max_retransmits; }
const std::string& DataChannel::protocol() const { return channel_->options.protocol; }
DataChannelState DataChannel::ready_state() const { return channel_->state.load(); }
void DataChannel::on_open(OpenHandler handler) { channel_->set_open_handler(std::move(handler)); }

std::optional<std::uint16_t> DataChannel::id() const {
    const int id = channel_->id.load();
    // A negative number stands for an id that is not yet assigned.
    if (id < 0) return std::nullopt;
    return static_cast<std::uint16_t>(id);
}

runtime::Task<Result<void>> DataChannel::close() { return close_channel(channel_); }

// The result shares this object's channel, so state, inbox and closing are common to both. Only
// Connecting is refused by state: a channel that has since closed can still be detached to read
// what is left.
Result<std::shared_ptr<RawChannel>> DataChannel::detach() const {
    if (!channel_->detachable) return fail(Error::other("data channels are not detached by the setting engine"));
    if (channel_->state.load() == DataChannelState::Connecting) return fail(Error::other("data channel is not open"));
    return std::make_shared<RawChannel>(channel_);
}

}  // namespace webrtc_stack::data_channel
