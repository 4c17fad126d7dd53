#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ui_bridge {

// The receiving end of one user-interface event stream.
using StreamPort = std::int64_t;

// Posts one event text to a stream port; true when it was taken.
using PostEventCallback = std::function<bool(StreamPort port, const std::string& text)>;

// Registers (or replaces) the port of a named event stream. The service has no user
// interface, so nothing registers one there.
void register_event_stream(std::string name, StreamPort port);

// Installs the poster; an empty function unsets it.
void set_post_event_callback(PostEventCallback callback);

// Posts `text` through the callback; false (and the text dropped) while none is set.
bool post_event_text(StreamPort port, const std::string& text);

// Posts to the named stream: none when no stream of that name is registered, else whether
// the post succeeded.
std::optional<bool> push_event_to_stream(std::string_view name, const std::string& text);

}  // namespace ui_bridge
