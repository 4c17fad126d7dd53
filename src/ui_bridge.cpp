/*
 * Routes event text in two steps: a stream name is looked up to get a port, then the installed
 * callback posts the text to that port. The registry and the callback have separate locks, and a
 * push takes the registry's first.
 */
#include "src/ui_bridge.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace ui_bridge {

namespace {

struct EventStreams {
    std::shared_mutex lock;
    // The transparent comparator lets a string_view be looked up without building a string.
    std::map<std::string, StreamPort, std::less<>> ports;
};

EventStreams& event_streams() {
    static auto* cell = new EventStreams();
    return *cell;
}

struct PostCallback {
    std::mutex lock;
    PostEventCallback callback;
};

PostCallback& post_callback() {
    static auto* cell = new PostCallback();
    return *cell;
}

}  // namespace

void register_event_stream(std::string name, StreamPort port) {
    auto& streams = event_streams();
    std::unique_lock guard(streams.lock);
    streams.ports.insert_or_assign(std::move(name), port);
}

void set_post_event_callback(PostEventCallback callback) {
    auto& cell = post_callback();
    std::lock_guard guard(cell.lock);
    cell.callback = std::move(callback);
}

bool post_event_text(StreamPort port, const std::string& text) {
    PostEventCallback callback;
    {
        auto& cell = post_callback();
        std::lock_guard guard(cell.lock);
        // Called from a copy with this lock released, so the callback may itself install or unset
        // the poster.
        callback = cell.callback;
    }
    if (!callback) return false;
    return callback(port, text);
}

std::optional<bool> push_event_to_stream(std::string_view name, const std::string& text) {
    auto& streams = event_streams();
    // Held until the post returns: pushes can run side by side, but a registration waits, and a
    // callback that registers a stream from here would deadlock.
    std::shared_lock guard(streams.lock);
    auto it = streams.ports.find(name);
    if (it == streams.ports.end()) return std::nullopt;
    return post_event_text(it->second, text);
}

}  // namespace ui_bridge
