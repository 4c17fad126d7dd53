/*
 * Checks the options and typed accessors built on the main record and on the second one, kept in
 * the file with the suffix "2". Option reads lay an override map over the stored values and a
 * default map under them, and the option setters leave out what those maps already give. The tests
 * work on shared global records and maps: they prepare the state first and then place a WriteProbe
 * on the file, so that a write it sees comes from the call under test. Later groups cover values
 * derived from the records, such as locked flags, the proxy and the choice of rendezvous server.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::config {
namespace {

using log::Level;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;
using zelq_common::testing::WriteProbe;

// Puts the stored options as a whole record change would, then watches the file.
void stored_options(const StringMap& options) {
    // Starts from the current record, so fields other than the options keep their values.
    auto c = get_config2();
    c.options = options;
    set_config2(c);
}

class Options : public ConfigHome {
protected:
    // "forced" is in both maps to show which one wins, and "forced-empty" shows that an override
    // with an empty value is still an override. "both" has a default that the tests cover with a
    // stored value.
    Options() {
        OVERRIDE_SETTINGS->insert("forced", "F");
        OVERRIDE_SETTINGS->insert("forced-empty", "");
        DEFAULT_SETTINGS->insert("def", "D");
        DEFAULT_SETTINGS->insert("forced", "FD");
        DEFAULT_SETTINGS->insert("both", "BD");
    }
};

TEST_F(Options, LookupOrder) {
    stored_options({{"stored", "S"}, {"both", "BS"}, {"forced", "FS"}, {"forced-empty", "X"}});
    struct Case {
        std::string_view key, value;
    };
    // The order is override, stored, default, then "". "both" gives the stored "BS" and not the
    // default "BD", and "forced-empty" hides the stored "X".
    for (const auto& c : std::initializer_list<Case>{{"forced", "F"},
                                                     {"forced-empty", ""},
                                                     {"def", "D"},
                                                     {"stored", "S"},
                                                     {"both", "BS"},
                                                     {"absent", ""}})
        EXPECT_EQ(get_option(c.key), c.value) << c.key;
    // The merged map follows the same order key by key, so the stored "FS" and "X" do not appear.
    // A key found nowhere is left out and not listed as empty.
    EXPECT_EQ(get_options(),
              (StringMap{{"forced", "F"}, {"forced-empty", ""}, {"def", "D"}, {"stored", "S"}, {"both", "BS"}}));
}

// A reader thread that has answered before sees every later write once it has returned:
// a setter, a whole-record replace and a settings-map write alike.
TEST_F(Options, AReaderThreadSeesEachFinishedWrite) {
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    bool quit = false;
    // One thread answers all the reads. A new thread for each read would have nothing left over
    // from an earlier answer, so it could not show a stale one.
    std::thread reader([&] {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return quit || job; });
            if (quit) return;
            // Empties job before running it, but keeps the mutex for the whole call. The poster
            // can therefore see an empty job only after the work is done.
            std::exchange(job, nullptr)();
            changed.notify_all();
        }
    });
    // Hands over one job and blocks until it has run. Both directions share one condition
    // variable, so notify_all() and the predicates decide who goes on. A job must not call this
    // itself, or it would lock a mutex its own thread already holds.
    auto on_reader = [&](std::function<void()> f) {
        std::unique_lock guard(lock);
        job = std::move(f);
        changed.notify_all();
        changed.wait(guard, [&] { return !job; });
    };
    // Writing to a local by reference works because on_reader() returns only after the job has
    // finished.
    auto read = [&](std::string_view key) {
        std::string value;
        on_reader([&] { value = get_option(key); });
        return value;
    };

    // This first read makes the thread answer once before any write. The checks here stay EXPECT:
    // an ASSERT would leave the test early and destroy a thread that is still joinable, which ends
    // the program.
    EXPECT_EQ(read("k"), "");
    set_option("k", "1");
    EXPECT_EQ(read("k"), "1");
    stored_options({{"k", "2"}, {"both", "BS"}});
    EXPECT_EQ(read("k"), "2");
    EXPECT_EQ(read("both"), "BS");
    OVERRIDE_SETTINGS->insert("k", "forced");
    EXPECT_EQ(read("k"), "forced");
    // "def" is not among the stored options at this point, so without its default nothing is left
    // to return.
    DEFAULT_SETTINGS->write([](StringMap& m) { m.erase("def"); });
    EXPECT_EQ(read("def"), "");
    set_nat_type(get_nat_type() + 1);  // a write that leaves the options as they were
    EXPECT_EQ(read("both"), "BS");

    {
        // Set under the mutex, so the reader cannot check its predicate, miss the change and then
        // sleep through the notification.
        std::lock_guard guard(lock);
        quit = true;
    }
    changed.notify_all();
    reader.join();
}

TEST_F(Options, SetOptionStoresOnlyWhatTheMapsDoNotGive) {
    struct Case {
        std::string_view name;
        StringMap before;
        std::string key, value;
        StringMap after;
        bool written;
    };
    // A forced key, a default value and an empty value all lead to no stored entry. The paired
    // rows show that the file is written only when an older entry had to go: "def" set to "D"
    // writes if "old" was stored and does nothing otherwise.
    const std::vector<Case> cases = {
        {"new value", {}, "k", "v", {{"k", "v"}}, true},
        {"same value", {{"k", "v"}}, "k", "v", {{"k", "v"}}, false},
        {"changed value", {{"k", "v"}}, "k", "w", {{"k", "w"}}, true},
        {"default value removes", {{"def", "old"}}, "def", "D", {}, true},
        {"default value not stored", {}, "def", "D", {}, false},
        {"forced key removes", {{"forced", "FS"}}, "forced", "new", {}, true},
        {"forced key not stored", {}, "forced", "new", {}, false},
        {"empty value removes", {{"k", "v"}}, "k", "", {}, true},
        {"empty value not stored", {}, "k", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored_options(c.before);
        // Placed after the preparation, whose own write must not count.
        WriteProbe probe(path("2"));
        set_option(c.key, c.value);
        EXPECT_EQ(get_config2().options, c.after);
        EXPECT_EQ(Config2::load().options, c.after);
        EXPECT_EQ(probe.written(), c.written);
    }
    // The rows that set "forced" to "new" did not change what a reader gets.
    EXPECT_EQ(get_option("forced"), "F");
}

TEST_F(Options, SetOptionsFiltersAndReplacesTheWholeMap) {
    struct Case {
        std::string_view name;
        StringMap before, given, after;
        bool written;
    };
    // Entries that are forced or equal to their default are dropped before the comparison: {a: 1,
    // forced: x, def: D} shrinks to {a: 1}, which equals the stored map, so nothing is written.
    // Keys missing from the given map are removed. Unlike set_option(), an empty value is kept
    // here.
    const std::vector<Case> cases = {
        {"equal after filtering", {{"a", "1"}}, {{"a", "1"}, {"forced", "x"}, {"def", "D"}}, {{"a", "1"}}, false},
        {"missing key removed", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}}, {{"a", "1"}}, true},
        {"empty values kept", {}, {{"e", ""}}, {{"e", ""}}, true},
        {"non-default value of a default key", {}, {{"def", "other"}}, {{"def", "other"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored_options(c.before);
        WriteProbe probe(path("2"));
        set_options(c.given);
        EXPECT_EQ(get_config2().options, c.after);
        EXPECT_EQ(probe.written(), c.written);
    }
}

TEST_F(Options, EqualsDefaultSetting) {
    EXPECT_TRUE(equals_default_setting("def", "D"));
    EXPECT_FALSE(equals_default_setting("def", "d"));
    // An absent default is not the same as an empty one.
    EXPECT_FALSE(equals_default_setting("absent", ""));
    EXPECT_TRUE(should_store_option(*OVERRIDE_SETTINGS, "def", *DEFAULT_SETTINGS, "other"));
    // The key's presence in the override map decides, even though its value there is empty.
    EXPECT_FALSE(should_store_option(*OVERRIDE_SETTINGS, "forced-empty", *DEFAULT_SETTINGS, "x"));
}

class Accessors : public ConfigHome {};

TEST_F(Accessors, SerialNeverReadsBelowThree) {
    struct Case {
        std::int32_t stored, read;
    };
    // The lower limit applies on reading only: -5 is stored as -5 and read as 3, while 4 passes
    // unchanged.
    for (const auto& c : {Case{0, 3}, Case{-5, 3}, Case{2, 3}, Case{3, 3}, Case{4, 4}}) {
        set_serial(c.stored);
        EXPECT_EQ(get_serial(), c.read) << c.stored;
        EXPECT_EQ(get_config2().serial, c.stored);
    }
}

TEST_F(Accessors, SettersWriteOnlyOnChange) {
    // Settles the value before the probe exists, so that setting 1 again has nothing to change.
    set_nat_type(1);
    WriteProbe probe(path("2"));
    set_nat_type(1);
    EXPECT_FALSE(probe.written());
    set_nat_type(2);
    EXPECT_TRUE(probe.written());
    EXPECT_EQ(get_nat_type(), 2);
    EXPECT_EQ(Config2::load().nat_type, 2);
}

// Only a real change from true to false empties the confirmed keys. Repeating false must leave
// them, and turning the flag on does not touch them.
TEST_F(Accessors, KeyConfirmedFalseEmptiesTheConfirmedKeys) {
    auto c = get_config();
    c.keys_confirmed = {{"rs", true}};
    set_config(c);
    WriteProbe probe(path(""));
    set_key_confirmed(false);  // already false
    EXPECT_FALSE(probe.written());
    EXPECT_EQ(get_config().keys_confirmed.size(), 1u);

    set_key_confirmed(true);
    EXPECT_TRUE(get_key_confirmed());
    EXPECT_EQ(get_config().keys_confirmed.size(), 1u);
    // Starts the watch over, so a write made while setting the flag to true cannot pass for the
    // one expected next.
    probe.arm();
    set_key_confirmed(false);
    EXPECT_TRUE(probe.written());
    EXPECT_TRUE(get_config().keys_confirmed.empty());
    EXPECT_TRUE(Config::load().keys_confirmed.empty());
}

// The comparison is case-sensitive and takes no longer forms. register-device is the odd one out:
// "N" disables it, while the other two are switched on by "Y".
TEST_F(Accessors, LockedFlagsNeedTheExactValue) {
    struct Flag {
        std::string_view key, set_value;
        bool (*read)();
    };
    const Flag flags[] = {{"register-device", "N", &register_device_disabled},
                          {"disable-change-permanent-password", "Y", &change_permanent_password_disabled},
                          {"disable-unlock-pin", "Y", &unlock_pin_disabled}};
    const std::optional<std::string> values[] = {"N", "n", "No", "Y", "y", "", std::nullopt};
    for (const auto& flag : flags) {
        for (const auto& value : values) {
            LOCKED_SETTINGS->write([&](StringMap& m) {
                // Erased first because emplace() leaves an existing key alone, and the value of
                // the previous round would stay.
                m.erase(std::string(flag.key));
                if (value) m.emplace(flag.key, *value);
            });
            // An absent value compares unequal to any text, so a missing key expects false.
            EXPECT_EQ(flag.read(), value == flag.set_value) << flag.key << " = " << value.value_or("<absent>");
        }
    }
}

// While the flag is on, the pin reads as empty and setting it is ignored, but the stored "1111"
// survives and returns once the flag is off.
TEST_F(Accessors, UnlockPinFollowsItsLockedFlag) {
    set_unlock_pin("1111");
    LOCKED_SETTINGS->insert("disable-unlock-pin", "Y");
    EXPECT_EQ(get_unlock_pin(), "");
    WriteProbe probe(path("2"));
    set_unlock_pin("2222");
    EXPECT_FALSE(probe.written());
    // Lower case does not match, so this turns the flag off again. It relies on insert() replacing
    // the earlier "Y".
    LOCKED_SETTINGS->insert("disable-unlock-pin", "y");
    EXPECT_EQ(get_unlock_pin(), "1111");
    set_unlock_pin("2222");
    EXPECT_EQ(get_unlock_pin(), "2222");
    EXPECT_TRUE(probe.written());
}

TEST_F(Accessors, HidingTheConnectionManagerNeedsAllThreeOptions) {
    struct Case {
        std::string_view approve, verification, allow;
        bool hide;
    };
    // The first row meets all three conditions and each later row breaks exactly one, so a dropped
    // condition makes a row fail.
    for (const auto& c : {Case{"password", "use-permanent-password", "Y", true},
                          Case{"password", "use-temporary-password", "Y", false},
                          Case{"password", "", "Y", false},
                          Case{"click", "use-permanent-password", "Y", false},
                          Case{"password", "use-permanent-password", "y", false}}) {
        // All three are set in each round, so nothing carries over from the row before.
        set_option("approve-mode", std::string(c.approve));
        set_option("verification-method", std::string(c.verification));
        set_option("allow-hide-cm", std::string(c.allow));
        EXPECT_EQ(can_hide_connection_manager(), c.hide) << c.approve << "/" << c.verification << "/" << c.allow;
    }
}

class Proxy : public ConfigHome {};

// The presence of proxy-url decides whether there is a proxy at all: a user name and password
// alone give none, while an empty address does give one. Missing parts become empty texts.
TEST_F(Proxy, SocksFromOptions) {
    EXPECT_FALSE(socks_from_options({{"proxy-username", "u"}, {"proxy-password", "p"}}));
    EXPECT_EQ(socks_from_options({{"proxy-url", ""}}), (Socks5Server{"", "", ""}));
    EXPECT_EQ(socks_from_options({{"proxy-url", "socks5://h"}, {"proxy-password", "p"}}),
              (Socks5Server{"socks5://h", "", "p"}));
}

// An override with an empty address is enough to force the proxy. The set call then leaves both
// the record and the file alone; the file is not even created.
TEST_F(Proxy, ForcedProxyWinsAndIgnoresEverySet) {
    OVERRIDE_SETTINGS->insert("proxy-url", "");
    EXPECT_EQ(get_socks(), (Socks5Server{"", "", ""}));
    set_socks(Socks5Server{"http://h:1", "u", "p"});
    EXPECT_FALSE(get_config2().socks);
    EXPECT_FALSE(zelq_common::testing::read_text(path("2")).has_value());
}

TEST_F(Proxy, DefaultProxyAppliesWhileNothingIsStored) {
    DEFAULT_SETTINGS->insert("proxy-url", "http://d:8080");
    DEFAULT_SETTINGS->insert("proxy-username", "du");
    const Socks5Server defaults{"http://d:8080", "du", ""};
    EXPECT_EQ(get_socks(), defaults);

    // The password key is absent from the defaults, so an empty password is no match.
    set_socks(defaults);
    EXPECT_EQ(get_config2().socks, defaults);

    // Clears the stored proxy, after which the defaults show through again.
    set_socks(std::nullopt);
    EXPECT_FALSE(get_config2().socks);
    EXPECT_FALSE(Config2::load().socks);
    EXPECT_EQ(get_socks(), defaults);
}

// A proxy equal to the complete defaults is left out only while nothing is stored. Once another
// proxy has been stored, going back to the defaults stores them explicitly.
TEST_F(Proxy, ExactDefaultsAreNotStoredUntilSomethingElseWas) {
    DEFAULT_SETTINGS->insert("proxy-url", "http://d:8080");
    DEFAULT_SETTINGS->insert("proxy-username", "du");
    DEFAULT_SETTINGS->insert("proxy-password", "dp");
    const Socks5Server defaults{"http://d:8080", "du", "dp"};
    set_socks(defaults);
    EXPECT_FALSE(get_config2().socks);

    const Socks5Server other{"socks5://o:1080", "", ""};
    set_socks(other);
    EXPECT_EQ(get_socks(), other);
    set_socks(defaults);
    EXPECT_EQ(get_config2().socks, defaults);

    WriteProbe probe(path("2"));
    set_socks(defaults);
    EXPECT_FALSE(probe.written());
}

class Rendezvous : public ConfigHome {
protected:
    // The built-in server ranks above the stored one and the list, so it is emptied to let those
    // be reached.
    Rendezvous() { DEFAULT_RENDEZVOUS_SERVER->set(""); }
};

TEST_F(Rendezvous, ServerPrecedence) {
    const std::string builtin = QV_RENDEZVOUS_SERVER;
    struct Case {
        std::string_view name;
        std::string forced, custom, built_in, stored;
        std::int32_t serial;
        std::string servers_option;
        std::string server;
        std::vector<std::string> servers;
    };
    // From the top, each source yields only when empty. The list needs a serial above 3 and uses
    // only pieces with a dot: "a.b,,c, d.e ,f" leaves "a.b" and " d.e ", spaces included. The
    // "stored" row shows that the two getters differ: the single server is the stored one, while
    // the server list skips it and takes "a.b". Port 21116 is added only to a text without a
    // colon, so "::1" stays as it is.
    const std::vector<Case> cases = {
        {"forced", "f.example", "c.example", "d.example:1", "s.example:2", 4, "x.y", "f.example:21116", {"f.example"}},
        {"custom", "", "10.0.0.5", "d.example:1", "s.example:2", 4, "x.y", "10.0.0.5:21116", {"10.0.0.5"}},
        {"built-in", "", "", "d.example:1", "s.example:2", 4, "x.y", "d.example:1", {"d.example:1"}},
        {"stored", "", "", "", "s.example:2", 4, "a.b,c", "s.example:2", {"a.b"}},
        {"listed", "", "", "", "", 4, "a.b,,c, d.e ,f", "a.b:21116", {"a.b", " d.e "}},
        {"serial 3", "", "", "", "", 3, "a.b", builtin, {builtin, builtin, builtin}},
        {"no dotted piece", "", "", "", "", 9, "a,b", builtin, {builtin, builtin, builtin}},
        {"ipv6 text", "", "::1", "", "", 0, "", "::1", {"::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FORCED_RENDEZVOUS_SERVER->set(c.forced);
        DEFAULT_RENDEZVOUS_SERVER->set(c.built_in);
        auto record = get_config2();
        record.rendezvous_server = c.stored;
        record.serial = c.serial;
        // Replaces the whole map, which also drops a custom server left by the row before.
        record.options = {{"rendezvous-servers", c.servers_option}};
        if (!c.custom.empty()) record.options["custom-rendezvous-server"] = c.custom;
        set_config2(record);
        // QV_RENDEZVOUS_SERVER may or may not contain a port, so the expected text gets the same
        // treatment. Rows that already have a colon are unaffected.
        EXPECT_EQ(get_rendezvous_server(), c.server.find(':') == std::string::npos ? c.server + ":21116" : c.server);
        EXPECT_EQ(get_rendezvous_servers(), c.servers);
    }
}

TEST_F(Rendezvous, LatencyMovesThePreferredServerToTheFastest) {
    LogCapture logs;
    WriteProbe probe(path("2"));
    // -1 and 0 do not count as measurements, so neither server becomes the preferred one.
    update_server_latency("a.example", -1);
    update_server_latency("b.example", 0);
    EXPECT_FALSE(probe.written());  // no usable measurement yet
    EXPECT_EQ(get_online_state(), 0);

    update_server_latency("c.example", 5000);
    EXPECT_EQ(get_config2().rendezvous_server, "c.example");
    EXPECT_EQ(Config2::load().rendezvous_server, "c.example");
    EXPECT_TRUE(logs.contains(Level::Debug, kLogTarget, "Update rendezvous_server in config to c.example"));
    EXPECT_TRUE(logs.contains(Level::Debug, kLogTarget, "{\"a.example\": -1, \"b.example\": 0, \"c.example\": 5000}"));
    // The state is the best usable latency; the -1 and 0 of the other servers do not lower it.
    EXPECT_EQ(get_online_state(), 5000);

    probe.arm();
    logs.clear();
    // The best server is unchanged, so nothing is written or logged although a new measurement
    // came in.
    update_server_latency("d.example", 7000);  // slower: the best stays c.example
    EXPECT_FALSE(probe.written());
    EXPECT_TRUE(logs.records().empty());

    update_server_latency("d.example", 10);
    EXPECT_EQ(get_config2().rendezvous_server, "d.example");

    // Forgets the measurements but not the preferred server, which stays d.example to the end.
    reset_server_latencies();
    EXPECT_EQ(get_online_state(), 0);
    update_server_latency("a.example", -1);
    update_server_latency("b.example", -1);
    // With -1 for both servers the state is -1; earlier, a 0 beside a -1 gave 0.
    EXPECT_EQ(get_online_state(), -1);
    EXPECT_EQ(get_config2().rendezvous_server, "d.example");
}

}  // namespace
}  // namespace zelq_common::config
