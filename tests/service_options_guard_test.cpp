// The options-change guard and the small shared helpers beside it.

#include <functional>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_users.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/options_change_guard.hpp"
#include "src/common/process_info.hpp"
#include "src/rendezvous_mediator.hpp"
#include "src/server/audio_service.hpp"
#include "src/zelqs_http/sync.hpp"

namespace {

namespace config = zelq_common::config;
using zelq_common::log::Level;

// Checks that the options-change guard compares the options at its creation with those at its
// release, and then requests a mediator restart, an audio restart or a new voice-call device.
// Tests hand a change to GuardTest::around, which runs it between those two moments and collects
// the effects from the global restart flags, the stored device and the captured log. Those flags
// stay raised until cleared, so a test that expects several outcomes has to mind what the previous
// run left. The remaining tests cover the command-line and user-name helpers.
struct Effects {
    bool mediator = false;
    bool audio = false;
    std::optional<std::string> voice_device;
    std::size_t log_lines = 0;
};

class GuardTest : public zelq_common::testing::ConfigHome {
protected:
    // No restart requested and no voice-call device stored yet, whatever earlier tests did.
    GuardTest() {
        for (auto& flag : rendezvous_mediator::MEDIATOR_RESTART_FLAGS) flag.store(false);
        server::audio_service::set_voice_call_input_device(std::nullopt, true);
        // Cleared after the device reset, so that a request raised by that call would not count as
        // an effect of the test.
        server::audio_service::AUDIO_RESTART_FLAG.store(false);
    }

    // Runs `change` between the snapshot and the release and reports what the release did.
    Effects around(const std::function<void()>& change) {
        // Declared outside the inner block so that it is still recording when the guard is
        // destroyed at the block's end.
        zelq_common::testing::LogCapture logs;
        {
            auto guard = common::options_change_guard();
            change();
            // Drops what the change itself logged, so the lines counted below come from the
            // release alone.
            logs.clear();
        }
        Effects effects;
        // Both flags must be up to count as a restart; one alone reads as none.
        effects.mediator = rendezvous_mediator::MEDIATOR_RESTART_FLAGS[0].load() &&
                           rendezvous_mediator::MEDIATOR_RESTART_FLAGS[1].load();
        effects.audio = server::audio_service::AUDIO_RESTART_FLAG.load();
        effects.voice_device = server::audio_service::voice_call_input_device();
        effects.log_lines = logs.records().size();
        // These counts live in the fixture and not in Effects, and each call of around overwrites
        // them.
        mediator_restarts = logs.count(Level::Info, "libquorvane::rendezvous_mediator", "server restart");
        audio_restarts = logs.count(Level::Info, "libquorvane::server::audio_service",
                                    "restart the audio service, freezing now...");
        return effects;
    }
    std::size_t mediator_restarts = 0;
    std::size_t audio_restarts = 0;
};

TEST_F(GuardTest, NothingChangedDoesNothing) {
    // Stored before the snapshot, so a value that is present but unchanged is shown to trigger
    // nothing.
    config::set_option("audio-input", "Mic");
    auto effects = around([] { config::set_option("some-unrelated-option", "Y"); });
    EXPECT_FALSE(effects.mediator);
    EXPECT_FALSE(effects.audio);
    EXPECT_EQ(effects.voice_device, std::nullopt);
    EXPECT_EQ(effects.log_lines, 0u);
}

TEST_F(GuardTest, EachNetworkOptionRestartsTheMediatorOnce) {
    const char* keys[] = {"stop-service", "allow-websocket", "disable-udp", "api-server",
                          "allow-insecure-tls-fallback"};
    for (const char* key : keys) {
        // Without this reset the second key would pass on the flags raised by the first. Earlier
        // keys keep their "Y", but it is already in the new snapshot, so only the current key
        // differs.
        for (auto& flag : rendezvous_mediator::MEDIATOR_RESTART_FLAGS) flag.store(false);
        auto effects = around([&] { config::set_option(key, "Y"); });
        EXPECT_TRUE(effects.mediator) << key;
        EXPECT_EQ(mediator_restarts, 1u) << key;
        EXPECT_FALSE(effects.audio) << key;
    }
}

TEST_F(GuardTest, SeveralNetworkChangesRestartOnce) {
    auto effects = around([] {
        config::set_option("stop-service", "Y");
        config::set_option("allow-websocket", "Y");
        config::set_option("disable-udp", "Y");
        config::set_option("api-server", "https://api.example.test");
    });
    EXPECT_TRUE(effects.mediator);
    // Four differences end in one request, logged once and not once per option.
    EXPECT_EQ(mediator_restarts, 1u);
}

TEST_F(GuardTest, ServerListComparesInOrder) {
    // The built-in server is a build setting; an empty one leaves the stored list in force.
    config::DEFAULT_RENDEZVOUS_SERVER->set("");
    auto c2 = config::get_config2();
    c2.serial = 4;
    c2.options["rendezvous-servers"] = "a.example.test,b.example.test";
    config::set_config2(c2);
    // The parsed list must be in force in this order, or the comparisons below would prove
    // nothing.
    ASSERT_EQ(config::get_rendezvous_servers(), (std::vector<std::string>{"a.example.test", "b.example.test"}));

    // The doubled comma changes the stored text but not the parsed list, so no restart shows that
    // the guard compares servers and not raw text.
    auto same = around([] { config::set_option("rendezvous-servers", "a.example.test,,b.example.test"); });
    EXPECT_FALSE(same.mediator);
    // The flags are still down here because the release before raised none, so a raised flag comes
    // from the swap.
    auto swapped = around([] { config::set_option("rendezvous-servers", "b.example.test,a.example.test"); });
    EXPECT_TRUE(swapped.mediator);
}

TEST_F(GuardTest, RemovingAnEmptyOptionIsNoChange) {
    auto effects = around([] {
        config::set_option("stop-service", "");
        config::set_option("audio-input", "");
    });
    EXPECT_FALSE(effects.mediator);
    EXPECT_FALSE(effects.audio);
}

TEST_F(GuardTest, AudioInputReachesOnlyTheAudioService) {
    auto effects = around([] { config::set_option("audio-input", "USB Mic"); });
    EXPECT_TRUE(effects.audio);
    EXPECT_FALSE(effects.mediator);
    EXPECT_EQ(effects.voice_device, std::nullopt);
    EXPECT_EQ(audio_restarts, 1u);
}

TEST_F(GuardTest, VoiceCallInputGoesToTheAudioService) {
    auto effects = around([] { config::set_option("voice-call-input", "Headset"); });
    // Unlike "audio-input", this option also hands its value over as the voice-call device, and
    // the audio restart comes with it.
    EXPECT_EQ(effects.voice_device, "Headset");
    EXPECT_TRUE(effects.audio);
    EXPECT_FALSE(effects.mediator);
}

TEST(ProcessInfo, CommandLineFlags) {
    struct Case {
        std::vector<std::string> arguments;
        bool main_instance;
        bool server;
    };
    // Only the argument right after the program name decides, so "x" followed by "--server" is
    // still a main instance. A leading "--" rules out the main instance, while a single dash does
    // not. A server needs exactly "--server", so "--server=" is neither. An empty list counts as a
    // main instance.
    const Case cases[] = {
        {{"service"}, true, false},
        {{"service", "-"}, true, false},
        {{"service", "x"}, true, false},
        {{"service", "-x"}, true, false},
        {{"service", "write-plists"}, true, false},
        {{"service", "--"}, false, false},
        {{"service", "--server"}, false, true},
        {{"service", "--server", "x"}, false, true},
        {{"service", "--server="}, false, false},
        {{"service", "--check-hwcodec-config"}, false, false},
        {{"service", "x", "--server"}, true, false},
        {{"service", std::string("--\xff\xfe")}, false, false},
        {{}, true, false},
    };
    for (const auto& c : cases) {
        // Rows with fewer than two arguments have no element 1, so the message falls back to a
        // fixed label.
        EXPECT_EQ(common::detail::main_instance_for(c.arguments), c.main_instance)
            << (c.arguments.size() > 1 ? c.arguments[1] : "<none>");
        EXPECT_EQ(common::detail::server_for(c.arguments), c.server)
            << (c.arguments.size() > 1 ? c.arguments[1] : "<none>");
    }
}

TEST(ProcessInfo, UserName) {
    const uid_t me = platform::effective_uid();
    {
        // The length 7 is given because the literal would otherwise end at its first NUL; the two
        // NULs must be gone from the result.
        platform::testing::FakeUsers users({{me, {std::string("alice\0\0", 7), "/home/alice"}}});
        EXPECT_EQ(common::current_user_name(), "alice");
    }
    {
        // The byte 0xFF cannot occur in UTF-8, and such a name is replaced as a whole, not
        // repaired.
        platform::testing::FakeUsers users({{me, {"b\xffob", "/home/bob"}}});
        EXPECT_EQ(common::current_user_name(), "unknown");
    }
    {
        platform::testing::FakeUsers users({});
        EXPECT_EQ(common::current_user_name(), "unknown");
    }
    // No fake is in scope here, so the name depends on the machine and only its being non-empty
    // can be checked.
    EXPECT_FALSE(common::current_user_name().empty());
}

TEST(ProcessInfo, SyncStateFlagStartsFalse) { EXPECT_FALSE(zelqs_http::sync::sync_state_flag()); }

}  // namespace
