// Fuzzes the reader of DATA_CHANNEL_OPEN messages. A message that reads writes back to its
// own first bytes (what follows the protocol is not part of it) and reads back to itself;
// the channel options it asks for survive an open message built from them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/webrtc_stack/src/data_channel.hpp"

namespace dcep = webrtc_stack::data_channel::dcep;
using webrtc_stack::data_channel::DataChannelInit;

namespace {

bool same(const DataChannelInit& a, const DataChannelInit& b) {
    return a.ordered == b.ordered && a.max_packet_life_time == b.max_packet_life_time &&
           a.max_retransmits == b.max_retransmits && a.protocol == b.protocol;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto open = dcep::decode_open(bytes);
    if (!open) return 0;
    const auto written = dcep::encode(*open);
    if (written.size() > size || !std::equal(written.begin(), written.end(), bytes.begin())) std::abort();
    const auto again = dcep::decode_open(written);
    if (!again || !(*again == *open)) std::abort();

    const DataChannelInit options = dcep::options_of(*open);
    const auto rebuilt = dcep::open_for(open->label, options);
    const auto decoded = dcep::decode_open(dcep::encode(rebuilt));
    if (!decoded || !(*decoded == rebuilt) || !same(dcep::options_of(*decoded), options)) std::abort();
    return 0;
}
