/*
 * Checks how the local record is read from its "_local" file, written back, and changed one option
 * at a time. The first tests put raw text on disk and compare what LocalConfig::load() returns,
 * and what it logs, with full_record() or the default record. The later ones go through
 * set_local_option() and get_local_option(), which combine the shared LOCAL_CONFIG with an
 * override map and a default map. Records stored by hand reach the file directly, so the table
 * test sets the shared record again from disk for each row.
 */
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

class LocalRecord : public ConfigHome {};

// Gives each field a value other than its default, so a field lost on load or store shows up in a
// comparison. The -20 in size also covers signed numbers.
LocalConfig full_record() {
    LocalConfig c;
    c.remote_id = "123456789";
    c.kb_layout_type = "ISO";
    c.size = {10, -20, 800, 600};
    c.fav = {"1", "2"};
    c.options = {{"lang", "de"}};
    c.ui_bridge = {{"k", "v"}};
    return c;
}

// Must hold the same values as full_record(), since the first case loads it and expects exactly
// that record. The plain keys stand before the tables because TOML assigns a key after a [table]
// header to that table.
constexpr std::string_view kFullFile =
    "remote_id = \"123456789\"\n"
    "kb_layout_type = \"ISO\"\n"
    "size = [10, -20, 800, 600]\n"
    "fav = [\"1\", \"2\"]\n"
    "[options]\nlang = \"de\"\n"
    "[ui_bridge]\nk = \"v\"\n";

// An unfit field costs only itself: the damaged rows expect the other fields intact and nothing in
// the log.
TEST_F(LocalRecord, LenientLoadGivesEachUnfitFieldItsDefault) {
    struct Case {
        std::string_view what;
        std::string text;
        LocalConfig expected;
    };
    // Applies one change to the full record, so a row's expectation names just the field that
    // falls back.
    auto with = [](auto change) {
        LocalConfig c = full_record();
        change(c);
        return c;
    };
    // The full file without size. Rows put their own size line in front; at the end it would
    // become a key of ui_bridge, because the text finishes inside that table.
    const std::string rest =
        "remote_id = \"123456789\"\nkb_layout_type = \"ISO\"\nfav = [\"1\", \"2\"]\n"
        "[options]\nlang = \"de\"\n[ui_bridge]\nk = \"v\"\n";
    // A list or table falls back as a whole: with fav = ["1", 2] the good "1" goes too, and n = 1
    // in [options] also drops lang. 2147483648 is one more than a 32-bit signed integer holds, and
    // that one number empties size. The replace() call swaps the 10 characters of ["1", "2"], so
    // its length has to follow any change to kFullFile.
    const std::vector<Case> cases = {
        {"every field", std::string(kFullFile), full_record()},
        {"size a string", "size = \"big\"\n" + rest, with([](LocalConfig& c) { c.size = {}; })},
        {"size of three", "size = [1, 2, 3]\n" + rest, with([](LocalConfig& c) { c.size = {}; })},
        {"size of five", "size = [1, 2, 3, 4, 5]\n" + rest, with([](LocalConfig& c) { c.size = {}; })},
        {"size out of range", "size = [1, 2, 3, 2147483648]\n" + rest, with([](LocalConfig& c) { c.size = {}; })},
        {"size with a text", "size = [1, 2, 3, \"4\"]\n" + rest, with([](LocalConfig& c) { c.size = {}; })},
        {"fav a number",
         "remote_id = \"123456789\"\nkb_layout_type = \"ISO\"\nsize = [10, -20, 800, 600]\nfav = 5\n"
         "[options]\nlang = \"de\"\n[ui_bridge]\nk = \"v\"\n",
         with([](LocalConfig& c) { c.fav = {}; })},
        {"fav with a number", std::string(kFullFile).replace(std::string(kFullFile).find("[\"1\""), 10, "[\"1\", 2]"),
         with([](LocalConfig& c) { c.fav = {}; })},
        {"remote_id a number", "remote_id = 5\nkb_layout_type = \"ISO\"\nsize = [10, -20, 800, 600]\nfav = [\"1\", \"2\"]\n"
                               "[options]\nlang = \"de\"\n[ui_bridge]\nk = \"v\"\n",
         with([](LocalConfig& c) { c.remote_id.clear(); })},
        {"options with a number value", "size = [10, -20, 800, 600]\nremote_id = \"123456789\"\nkb_layout_type = \"ISO\"\n"
                                        "fav = [\"1\", \"2\"]\n[options]\nlang = \"de\"\nn = 1\n[ui_bridge]\nk = \"v\"\n",
         with([](LocalConfig& c) { c.options = {}; })},
        {"ui_bridge a text", "remote_id = \"123456789\"\nkb_layout_type = \"ISO\"\nsize = [10, -20, 800, 600]\n"
                             "fav = [\"1\", \"2\"]\nui_bridge = \"x\"\n[options]\nlang = \"de\"\n",
         with([](LocalConfig& c) { c.ui_bridge = {}; })},
        {"other keys", "other = 1.5\n" + std::string(kFullFile) + "[extra]\nz = true\n", full_record()},
        {"missing fields", "kb_layout_type = \"ISO\"\n", [] {
             // Starts from a default record and not from the full one, since a file with one key
             // must leave the other five fields at their defaults.
             LocalConfig c;
             c.kb_layout_type = "ISO";
             return c;
         }()},
    };
    for (const auto& c : cases) {
        put_file("_local", c.text);
        // Made anew for each row, so its records come from this row's load alone.
        LogCapture logs;
        EXPECT_EQ(LocalConfig::load(), c.expected) << c.what;
        EXPECT_TRUE(logs.records().empty()) << c.what;
    }
}

// Separates a file that is absent from one that cannot be parsed: both give the default record,
// but only the second is logged.
TEST_F(LocalRecord, UnreadableFilesGiveTheDefaultRecord) {
    {
        LogCapture logs;
        EXPECT_EQ(LocalConfig::load(), LocalConfig{});
        EXPECT_TRUE(logs.records().empty()) << "a missing file is silent";
    }
    // A duplicate key, an unfinished array and a byte that is not valid UTF-8. Such an error
    // spoils the whole document, so even the first remote_id is not kept.
    for (std::string_view text : {"remote_id = \"a\"\nremote_id = \"b\"\n", "size = [1,\n", "\xff = 1\n"}) {
        put_file("_local", text);
        LogCapture logs;
        EXPECT_EQ(LocalConfig::load(), LocalConfig{}) << text;
        const auto records = logs.records();
        // Has to end the test on failure, because front() on an empty list is undefined.
        ASSERT_EQ(records.size(), 1u) << text;
        const auto& r = records.front();
        EXPECT_EQ(r.level, Level::Error);
        EXPECT_EQ(r.target, kLogTarget);
        EXPECT_TRUE(r.message.starts_with("Failed to load config '" + path("_local") + "': ")) << r.message;
    }
}

// Compares the exact text, layout included: lists take one element per line with a trailing comma,
// and tables come last. A plain key written after [options] would be read back as part of that
// table.
TEST_F(LocalRecord, StoreWritesTheSixFieldsPlainKeysFirst) {
    full_record().store();
    const auto stored = file("_local");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored,
              "remote_id = \"123456789\"\n"
              "kb_layout_type = \"ISO\"\n"
              "size = [\n    10,\n    -20,\n    800,\n    600,\n]\n"
              "fav = [\n    \"1\",\n    \"2\",\n]\n\n"
              "[options]\nlang = \"de\"\n\n"
              "[ui_bridge]\nk = \"v\"\n")
        << *stored;
    // The written layout differs from kFullFile but must load to the same record.
    EXPECT_EQ(LocalConfig::load(), full_record());
}

TEST_F(LocalRecord, FailedStoreIsLoggedAndKeepsTheValue) {
    // A file where the configuration directory should be.
    zelq_common::testing::write_text(home.join("Library/Preferences"), "not a directory");
    LogCapture logs;
    // The write fails, yet the new value stays readable from memory; the failure shows up as one
    // log entry.
    set_local_option("k", "v");
    EXPECT_EQ(get_local_option("k"), "v");
    EXPECT_EQ(logs.count(Level::Error, kLogTarget, "Failed to store _local config: Failed to create directory"), 1u);
}

// Loading ignores keys the record does not know and storing writes only the record's own fields,
// so foreign keys last until the next write.
TEST_F(LocalRecord, OtherKeysVanishAtTheNextChange) {
    put_file("_local", "remote_id = \"r\"\nlegacy = \"x\"\n[options]\na = \"1\"\n[old]\nq = 1\n");
    // Equal to the stored value, so the file is left alone and keeps its foreign keys.
    set_local_option("a", "1");
    EXPECT_NE(file("_local")->find("legacy"), std::string::npos) << "nothing changed, nothing written";
    set_local_option("b", "2");
    const auto doc = document("_local");
    // Six, although the file gave only remote_id and options: fields at their defaults are written
    // too.
    EXPECT_EQ(doc.size(), 6u);
    EXPECT_EQ(doc.find("legacy"), nullptr);
    EXPECT_EQ(doc.find("old"), nullptr);
    EXPECT_EQ(string_at(doc, "remote_id"), "r");
}

class LocalOptions : public ConfigHome {
protected:
    // "lang" gets a default of its own so that its special handling can be told apart from a
    // fall-through to the default map.
    LocalOptions() {
        OVERRIDE_LOCAL_SETTINGS->insert("forced", "F");
        DEFAULT_LOCAL_SETTINGS->insert("def", "D");
        DEFAULT_LOCAL_SETTINGS->insert("lang", "fr");
    }
    static void stored(const StringMap& options) {
        LocalConfig c;
        c.options = options;
        c.store();
    }
};

TEST_F(LocalOptions, LookupOrder) {
    // An override beats the stored value, which beats the default map. A stored empty text still
    // counts as stored, so lang gives "" and not "fr"; a key found nowhere gives "" as well.
    stored({{"forced", "S"}, {"def", "S"}, {"mine", "M"}, {"lang", ""}});
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"forced", "F"}, {"def", "S"}, {"mine", "M"}, {"lang", ""}, {"absent", ""},
    };
    for (const auto& [key, value] : cases) EXPECT_EQ(get_local_option(key), value) << key;
}

TEST_F(LocalOptions, SetLocalOptionDecisionTable) {
    struct Case {
        std::string_view what;
        StringMap before;
        std::string key, value;
        StringMap after;
        bool written;
        std::string read_back;
    };
    // A value equal to the default, an empty value, or a new value for a forced key removes the
    // entry, and the file is written only if there was one to remove. "lang" set to "default" is
    // the exception: it is kept as an empty text and written even when that text is already there.
    const std::vector<Case> cases = {
        {"new value", {}, "k", "v", {{"k", "v"}}, true, "v"},
        {"same value", {{"k", "v"}}, "k", "v", {{"k", "v"}}, false, "v"},
        {"changed value", {{"k", "v"}}, "k", "w", {{"k", "w"}}, true, "w"},
        {"empty removes", {{"k", "v"}}, "k", "", {}, true, ""},
        {"empty for an absent key", {}, "k", "", {}, false, ""},
        {"forced key removes the stored entry", {{"forced", "S"}}, "forced", "x", {}, true, "F"},
        {"forced key with nothing stored", {}, "forced", "x", {}, false, "F"},
        {"default value removes", {{"def", "S"}}, "def", "D", {}, true, "D"},
        {"default value with nothing stored", {}, "def", "D", {}, false, "D"},
        {"lang default stores empty", {}, "lang", "default", {{"lang", ""}}, true, ""},
        {"lang default again is written again", {{"lang", ""}}, "lang", "default", {{"lang", ""}}, true, ""},
        {"lang value", {{"lang", ""}}, "lang", "de", {{"lang", "de"}}, true, "de"},
        {"default text for another key", {}, "k", "default", {{"k", "default"}}, true, "default"},
    };
    for (const auto& c : cases) {
        stored(c.before);
        // Brings the shared record in line with this row's file; otherwise it could still hold the
        // options of the row before.
        LOCAL_CONFIG->set(LocalConfig::load());
        // Created after the row's own store, so that write is not counted.
        WriteProbe probe(path("_local"));
        set_local_option(c.key, c.value);
        EXPECT_EQ(LOCAL_CONFIG->read([](const LocalConfig& l) { return l.options; }), c.after) << c.what;
        EXPECT_EQ(LocalConfig::load().options, c.after) << c.what;
        EXPECT_EQ(probe.written(), c.written) << c.what;
        EXPECT_EQ(get_local_option(c.key), c.read_back) << c.what;
    }
}

TEST_F(LocalOptions, LangDefaultWinsOverTheDefaultMap) {
    // Stored as "", which hides the "fr" of the default map.
    set_local_option("lang", "default");
    EXPECT_EQ(get_local_option("lang"), "");
    set_local_option("lang", "fr");  // the default map's value: the stored entry goes
    EXPECT_EQ(get_local_option("lang"), "fr");
    EXPECT_FALSE(LOCAL_CONFIG->read([](const LocalConfig& l) { return l.options.contains("lang"); }));
}

}  // namespace
}  // namespace zelq_common::config
