// The readers and writers of single contents that the message model offers by name, each
// against the whole-message codec: what a writer writes is what encode_data writes, and a
// reader given the part of encode_data's text it reads gets back the value that went in.
// Nothing in the service calls them yet, so only these round trips keep them honest.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/data.hpp"

namespace ipc {
namespace {

namespace config = zelq_common::config;

// A step into a JSON text: a member of an object by name, or an element of an array by position.
using PathStep = std::variant<std::string_view, std::size_t>;

// The text of the value at `path` in the compact text `text`, as it stands there.
std::optional<std::string> value_text(std::string_view text, const std::vector<PathStep>& path) {
    // Walks down one step at a time, skipping the values before the wanted one, and then cuts the
    // value out by its offsets. In {"t":"Whiteboard","c":["u1",{"t":"Exit"}]} the path "c", 1
    // gives {"t":"Exit"}.
    json::Reader reader(text);
    for (const auto& step : path) {
        if (const auto* name = std::get_if<std::string_view>(&step)) {
            if (!reader.enter_object()) return std::nullopt;
            std::string_view key;
            while (reader.next_key(key) && key != *name) reader.skip();
            // The loop ends either at the wanted name or when the members run out. In the second
            // case the key still holds another name, or nothing for an empty object, so it has to
            // be compared again.
            if (key != *name || !reader.ok()) return std::nullopt;
        } else {
            if (!reader.enter_array()) return std::nullopt;
            for (std::size_t i = 0;; ++i) {
                // An index past the end of the array ends here with no value.
                if (!reader.next_element()) return std::nullopt;
                if (i == std::get<std::size_t>(step)) break;
                reader.skip();
            }
        }
    }
    // Right after a key or an element start the reader stands at the value itself, since compact
    // text has no white space between them. Skipping the value then moves the offset just past its
    // end.
    const auto start = reader.offset();
    reader.skip();
    // A value that is cut short or malformed shows up only in the reader's state, so it is checked
    // before the text is cut.
    if (!reader.ok()) return std::nullopt;
    return std::string(text.substr(start, reader.offset() - start));
}

// One half of a round trip: the message to its text, and the text back to the message (given
// the message, so that a reader of one part can put what it read into a copy of the rest).
using Write = std::function<std::string(const Data&)>;
using Read = std::function<std::optional<Data>(const Data& message, std::string_view text)>;

// The write half of the rows that test a reader: the text comes from the whole-message codec, and
// the named step has to read its part of it.
const Write kEncodeData = [](const Data& message) { return encode_data(message); };
// The read half of the rows that test a writer. The message is ignored, so everything in the
// result must have come from the text.
const Read kDecodeData = [](const Data&, std::string_view text) -> std::optional<Data> {
    auto decoded = decode_data(text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
};

// The object with the message's "t", then what `content` writes.
Write tag_then(std::function<void(json::Writer&, const Data&)> content) {
    // The returned function keeps its own copy of the content writer, because it is called long
    // after this one has returned. The tag writer adds only the "t" member, so the content writer
    // has to add the "c" member with its name.
    return [content](const Data& message) {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        write_data_tag(w, message);
        content(w, message);
        w.end_object();
        return out;
    };
}

// `decode` reads the value at `path`, the whole of it; `place` puts the result into a copy of
// the message, over the value that was written.
template <class T>
Read read_at(std::vector<PathStep> path, std::function<bool(json::Reader&, T&)> decode,
             std::function<void(Data&, T)> place) {
    // Captures by copy, since the path and both functions must live as long as the returned
    // reader. The cut-out text is a local string that outlives the JSON reader working on it.
    return [=](const Data& message, std::string_view text) -> std::optional<Data> {
        const auto part = value_text(text, path);
        if (!part) return std::nullopt;
        json::Reader reader(*part);
        T value{};
        // finish() makes sure the decoder took the whole value. A decoder that stopped early would
        // otherwise pass with the right result.
        if (!decode(reader, value) || !reader.finish()) return std::nullopt;
        // The copy already equals the message, so the decoded value must overwrite the old one. If
        // it was read wrongly, the final comparison fails.
        Data rebuilt = message;
        place(rebuilt, std::move(value));
        return rebuilt;
    };
}

// Records whose every kind of member (texts, bytes, numbers, maps, the proxy) is set.
ConfigPair some_records() {
    ConfigPair pair;
    pair.first.id = "123456789";
    pair.first.key_pair.secret_key.assign(std::vector<std::uint8_t>(64, 7));
    pair.first.keys_confirmed = {{"rs.example.com:21116", true}};
    // A negative serial and an empty proxy password go along with the ordinary values, so a sign
    // or an empty text lost on the way is noticed.
    pair.second.serial = -3;
    pair.second.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "user", ""};
    pair.second.options = {{"allow-websocket", "N"}};
    return pair;
}

// The event is the second element of the pair, which is why the paths of the event rows go through
// "c" and then position 1.
Data whiteboard(CustomEvent event) { return data::Whiteboard{{"u1", std::move(event)}}; }

TEST(IpcDataSteps, EachNamedStepRoundTripsWithTheWholeMessageCodec) {
    namespace dps = data_portable_service;
    // Both coordinates are exact in binary floating point, so their decimal text reads back to
    // equal values.
    const CustomEvent drawn{custom_event::Cursor{Cursor{1.5f, -2.0f, 0xFF00FF00u, 1, "pen"}}};
    // One half of each row is the step under test and the other is the whole-message codec. A
    // mistake in the step therefore cannot be hidden by the same mistake on the other side.
    struct Row {
        const char* step;
        Data message;
        Write write;
        Read read;
    };
    const std::vector<Row> rows = {
        {"encode_sync_config", data::SyncConfig{std::make_unique<ConfigPair>(some_records())},
         tag_then([](json::Writer& w, const Data& m) {
             // The value passed is the owning pointer to the pair, not the pair itself, so the
             // writer can also handle a message without records.
             zelq_common::config_json::encode_sync_config(std::get<data::SyncConfig>(m).value, w);
         }),
         kDecodeData},
        {"encode_sync_config without records", data::SyncConfig{},
         tag_then([](json::Writer& w, const Data& m) {
             // The pointer is null here. The writer still has to produce the member, as "c":null,
             // to match encode_data.
             zelq_common::config_json::encode_sync_config(std::get<data::SyncConfig>(m).value, w);
         }),
         kDecodeData},
        {"write_data_keyboard_response_content",
         data::KeyboardResponse{DataKeyboardResponse{data_keyboard_response::GetKeyState{true}}},
         tag_then([](json::Writer& w, const Data& m) {
             write_data_keyboard_response_content(w, std::get<data::KeyboardResponse>(m).value);
         }),
         kDecodeData},
        {"write_data_control_content", data::Control{DataControl{data_control::Resolution{-1, 1919, 7, 1079}}},
         tag_then([](json::Writer& w, const Data& m) { write_data_control_content(w, std::get<data::Control>(m).value); }),
         kDecodeData},
        {"write_data_portable_service_content",
         data::DataPortableService{ipc::DataPortableService{dps::Mouse{{{1, 2}, -5, "m\n", 4294967295u, true, false}}}},
         tag_then([](json::Writer& w, const Data& m) {
             // The mouse values include a negative number, a line feed that has to be escaped and
             // 4294967295, the largest unsigned 32-bit number.
             write_data_portable_service_content(w, std::get<data::DataPortableService>(m).value);
         }),
         kDecodeData},
        {"write_data_portable_service_content of a unit", data::DataPortableService{ipc::DataPortableService{dps::WillClose{}}},
         tag_then([](json::Writer& w, const Data& m) {
             write_data_portable_service_content(w, std::get<data::DataPortableService>(m).value);
         }),
         kDecodeData},
        {"decode_data_portable_service",
         data::DataPortableService{ipc::DataPortableService{dps::Pointer{{{7, 8}, 5}}}}, kEncodeData,
         read_at<ipc::DataPortableService>({"c"}, decode_data_portable_service,
                                           [](Data& m, ipc::DataPortableService v) {
                                               // The path stops at the outer "c", whose value is a
                                               // tagged object of its own. The decoder gets that
                                               // inner object whole, with its tag.
                                               std::get<data::DataPortableService>(m).value = std::move(v);
                                           })},
        {"decode_data_portable_service of an absent count",
         data::DataPortableService{ipc::DataPortableService{dps::ConnCount{std::nullopt}}}, kEncodeData,
         read_at<ipc::DataPortableService>({"c"}, decode_data_portable_service,
                                           [](Data& m, ipc::DataPortableService v) {
                                               // The absent count must come back absent rather than
                                               // as zero, or the comparison fails.
                                               std::get<data::DataPortableService>(m).value = std::move(v);
                                           })},
        {"decode_custom_event", whiteboard(drawn), kEncodeData,
         read_at<CustomEvent>({"c", std::size_t{1}}, decode_custom_event,
                              [](Data& m, CustomEvent v) { std::get<data::Whiteboard>(m).value.second = std::move(v); })},
        {"decode_custom_event of a unit", whiteboard(CustomEvent{custom_event::Exit{}}), kEncodeData,
         read_at<CustomEvent>({"c", std::size_t{1}}, decode_custom_event,
                              [](Data& m, CustomEvent v) { std::get<data::Whiteboard>(m).value.second = std::move(v); })},
        {"decode_cursor", whiteboard(drawn), kEncodeData,
         read_at<Cursor>({"c", std::size_t{1}, "c"}, decode_cursor,
                         [](Data& m, Cursor v) {
                             // Three steps: the content of the message, the event in the pair, and
                             // the content of the event. The nested std::get calls cannot throw,
                             // because the copy holds the same alternatives as the message.
                             std::get<custom_event::Cursor>(std::get<data::Whiteboard>(m).value.second).cursor = std::move(v);
                         })},
        {"decode_switch_sides_uuid_action", data::SwitchSidesUuid{"a", "b", SwitchSidesUuidAction::Consume, true},
         kEncodeData,
         read_at<SwitchSidesUuidAction>({"c", std::size_t{2}}, decode_switch_sides_uuid_action,
                                        [](Data& m, SwitchSidesUuidAction v) { std::get<data::SwitchSidesUuid>(m).action = v; })},
        {"decode_mouse_button", data::Mouse{DataMouse{data_mouse::Click{MouseButton::ScrollRight}}}, kEncodeData,
         read_at<MouseButton>({"c", "c"}, decode_mouse_button,
                              [](Data& m, MouseButton v) {
                                  // The first "c" is the content of the message and the second
                                  // that of the mouse action, so the decoder sees only the button.
                                  std::get<data_mouse::Click>(std::get<data::Mouse>(m).value).button = v;
                              })},
        {"decode_key of a character", data::Keyboard{DataKeyboard{data_keyboard::KeyDown{Key::layout_of(U'\u00e9')}}},
         kEncodeData,
         read_at<Key>({"c", "c"}, decode_key,
                      [](Data& m, Key v) { std::get<data_keyboard::KeyDown>(std::get<data::Keyboard>(m).value).key = v; })},
        {"decode_key of a code", data::Keyboard{DataKeyboard{data_keyboard::KeyUp{Key::raw_code(65535)}}}, kEncodeData,
         read_at<Key>({"c", "c"}, decode_key,
                      [](Data& m, Key v) { std::get<data_keyboard::KeyUp>(std::get<data::Keyboard>(m).value).key = v; })},
        {"decode_key of a name", data::Keyboard{DataKeyboard{data_keyboard::KeyClick{Key::named(KeyName::F10)}}},
         kEncodeData,
         read_at<Key>({"c", "c"}, decode_key,
                      [](Data& m, Key v) { std::get<data_keyboard::KeyClick>(std::get<data::Keyboard>(m).value).key = v; })},
        {"decode_file_result of data", data::ReadJobInitResult{1, 2, true, 3, FileResult{file_result::Ok{{4, 5}}}},
         kEncodeData,
         read_at<FileResult>({"c", "result"}, decode_file_result,
                             [](Data& m, FileResult v) { std::get<data::ReadJobInitResult>(m).result = std::move(v); })},
        {"decode_file_result of an error", data::AllFilesResult{1, 3, "/home", FileResult{file_result::Err{"gone"}}},
         kEncodeData,
         read_at<FileResult>({"c", "result"}, decode_file_result,
                             [](Data& m, FileResult v) { std::get<data::AllFilesResult>(m).result = std::move(v); })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        const auto generic = encode_data(row.message);
        const auto text = row.write(row.message);
        // For the reader rows both texts come from encode_data and agree anyway; this line tests
        // the writer rows. A mismatch does not stop the row, so the reading is tried as well.
        EXPECT_EQ(text, generic);
        const auto read = row.read(row.message, text);
        // Fatal, because the next line dereferences the result. It ends the whole test, so the
        // rows after a failed one do not run.
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_TRUE(*read == row.message) << encode_data(*read);
    }
}

}  // namespace
}  // namespace ipc
