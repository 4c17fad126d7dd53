// The configuration received over IPC: kept in memory, stored in the "_hwcodec" file.

#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "libs/vcodec/src/common/hwcodec.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace {

using namespace vcodec::common::hwcodec;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

// The members are out of written order and include mc_name, so the stored text can match only if
// the record was written anew and not copied from the input.
constexpr std::string_view kEntry =
    R"({"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","priority":0,"mc_name":"m","name":"hevc","format":"H265"})";

// GoogleTest builds a new fixture for each test, so state starts with nothing saved and the log
// counts cover one test alone.
class HwCodecStoreTest : public zelq_common::testing::ConfigHome {
protected:
    // Returns the string value held under "config", so comparisons do not depend on how the file
    // quotes it.
    std::string stored_json() { return string_at(document(kConfigFileSuffix), "config"); }

    HwCodecState state;
    LogCapture logs;
};

// The file holds signature 9, yet nothing is current: the getter answers from state, which only a
// save fills.
TEST_F(HwCodecStoreTest, NothingCurrentBeforeASaveEvenWithAnOldFile) {
    put_file(kConfigFileSuffix, "config = '{\"signature\": 9}'\n");
    EXPECT_FALSE(current_hwcodec_config(state));
}

TEST_F(HwCodecStoreTest, SaveStoresTheCanonicalIndentedRecord) {
    const std::string text = "{\"ram_decode\":[],\"extra\":1,\"ram_encode\":[" + std::string(kEntry) + "],\"signature\":42}";
    save_hwcodec_config(text, state);

    const auto current = current_hwcodec_config(state);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->signature, 42u);
    ASSERT_EQ(current->ram_encode.size(), 1u);
    EXPECT_EQ(current->ram_encode[0].name, "hevc");
    EXPECT_EQ(stored_json(), current->to_pretty_json());
    EXPECT_EQ(stored_json(),
              "{\n  \"signature\": 42,\n  \"ram_encode\": [\n    {\n      \"name\": \"hevc\",\n      \"format\": \"H265\",\n"
              "      \"priority\": 0,\n      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n    }\n  ],\n"
              "  \"ram_decode\": []\n}");
    // These 13 characters are the key, the opening triple quote and a line break: the JSON sits in
    // a multi-line literal, where its own quotes need no escaping.
    EXPECT_EQ(file(kConfigFileSuffix).value().substr(0, 13), "config = '''\n");
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "set hwcodec config"), 1u);
    EXPECT_EQ(logs.count(Level::Debug, kLogTarget, current->debug()), 1u);
}

TEST_F(HwCodecStoreTest, TheLaterSaveWins) {
    save_hwcodec_config(R"({"signature":1})", state);
    // The array form sets the signature by position, so both accepted forms go through the same
    // save.
    save_hwcodec_config(R"([2])", state);
    EXPECT_EQ(current_hwcodec_config(state)->signature, 2u);
    EXPECT_EQ(HwCodecConfig::from_json(stored_json())->signature, 2u);
}

// Signature 7 is saved before each bad text, so that ending at the default proves a reset and not
// just an untouched state. Clearing the logs in between leaves only the second save's lines to
// count.
TEST_F(HwCodecStoreTest, ATextThatIsNoConfigurationResetsToTheDefault) {
    const std::string defaults = HwCodecConfig{}.to_pretty_json();
    for (const std::string text : {"", "not json", R"({"signature":-1})", R"({"ram_encode":[{"name":"x"}]})"}) {
        SCOPED_TRACE(text);
        save_hwcodec_config(R"({"signature":7})", state);
        logs.clear();
        save_hwcodec_config(text, state);
        EXPECT_EQ(current_hwcodec_config(state), HwCodecConfig{});
        EXPECT_EQ(stored_json(), defaults);
        EXPECT_EQ(logs.count(Level::Info, kLogTarget, "set hwcodec config"), 1u);
        // Records of every level are checked, so a warning or error about the refused text would
        // fail here.
        for (const auto& record : logs.records())
            EXPECT_EQ(record.message, record.level == Level::Info ? "set hwcodec config" : HwCodecConfig{}.debug())
                << "nothing said about the text";
    }
}

TEST_F(HwCodecStoreTest, ATextOverTheLimitIsDroppedWithItsLine) {
    save_hwcodec_config(R"({"signature":7})", state);
    const std::string before = file(kConfigFileSuffix).value();
    zelq_common::testing::WriteProbe probe(path(kConfigFileSuffix));
    // The text is valid JSON of kMaxConfigTextBytes + 6 bytes, three on each side of the padding,
    // so only its size can be the reason for dropping it.
    const std::string oversized = "[1," + std::string(kMaxConfigTextBytes, ' ') + "[]]";
    save_hwcodec_config(oversized, state);
    EXPECT_EQ(current_hwcodec_config(state)->signature, 7u);
    EXPECT_FALSE(probe.written());
    EXPECT_EQ(file(kConfigFileSuffix), before);
    EXPECT_EQ(logs.count(Level::Warn, kLogTarget,
                         fmt::format("Dropping hwcodec config of {} bytes, over the limit of {}", oversized.size(),
                                     kMaxConfigTextBytes)),
              1u);
    // The one line belongs to the first save; the dropped text must not log a second.
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "set hwcodec config"), 1u);
    // A text of exactly the limit is taken.
    save_hwcodec_config("[3" + std::string(kMaxConfigTextBytes - 3, ' ') + "]", state);
    // The text has 2 + (limit - 3) + 1 bytes, so the limit itself is still allowed.
    EXPECT_EQ(current_hwcodec_config(state)->signature, 3u);
}

TEST_F(HwCodecStoreTest, AFailedStoreStillUpdatesMemory) {
    // A file where the configuration directory should be.
    const auto dir = std::filesystem::path(path(kConfigFileSuffix)).parent_path();
    // Only the parent is created, which leaves the directory's own path free for the blocking
    // file.
    std::filesystem::create_directories(dir.parent_path());
    zelq_common::testing::write_text(dir.string(), "not a directory");
    save_hwcodec_config(R"({"signature":5})", state);
    EXPECT_EQ(current_hwcodec_config(state)->signature, 5u);
    // The cause follows this prefix and depends on the system, so only the prefix is matched.
    EXPECT_EQ(logs.count_containing("Failed to store _hwcodec config: "), 1u);
    std::filesystem::remove(dir);
}

}  // namespace
