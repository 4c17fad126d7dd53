#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/macos/session_users.hpp"
#include "tests/updater_test_support.hpp"

namespace platform::macos {
namespace {

using updater::testing::UpdaterRoot;

TEST(SessionUsers, WhoIdAndTheGuiDomainsDecide) {
    struct Row {
        std::string name;
        std::string who;
        std::string users;     // "name uid" lines for id
        std::string gui_uids;  // uids with a gui/ domain
        uid_t console_owner;
        std::vector<std::uint32_t> expected;
    };
    // Id 0 shows up in two ways: as the console's owner, as in the row giving {0, 504}, or as the
    // fallback when nobody else qualifies, as when owner 503 has no GUI domain. In the two-user
    // row bob is listed twice by who, and carol both has a session and owns the console as 502,
    // yet each id appears once: {501, 502}.
    const std::vector<Row> rows = {
        {"login window only", "", "", "", 0, {0}},
        {"an SSH-only user", "alice    pts/0        2026-01-01 10:00 (10.0.0.2)\n", "alice 501\n", "", 0, {0}},
        {"two GUI users, one at the console",
         "bob      console      2026-01-01 09:00\ncarol    ttys001      2026-01-01 09:30\nbob      ttys002      2026-01-01 09:40\r\n",
         "bob 501\ncarol 502\n", "501 502", 502, {501, 502}},
        {"a name id does not know", "ghost    console      2026-01-01 09:00\n", "", "501", 0, {0}},
        {"the console's owner without a GUI domain", "", "", "", 503, {0}},
        {"the console's owner with one", "", "", "503", 503, {503}},
        {"blank lines and a leading plus", "\n   \ndave console\n", "dave +504\n", "504", 0, {0, 504}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new root for every row keeps the state files and call log of one row out of the next.
        UpdaterRoot root;
        root.set_state("who", row.who);
        root.set_state("users", row.users);
        root.set_state("gui_uids", row.gui_uids);
        ASSERT_EQ(::chown(root.join("dev/console").c_str(), row.console_owner, 0), 0);
        EXPECT_EQ(console_session_users(), row.expected);
    }
}

TEST(SessionUsers, ANameThatLooksLikeAnOptionNeverReachesId) {
    UpdaterRoot root;
    // The first word of each line is taken as a name, so these lines offer "-u" and "--help" as
    // user names next to the ordinary eve.
    root.set_state("who", "-u console\n--help ttys000\neve console\n");
    root.set_state("users", "eve 505\n");
    root.set_state("gui_uids", "505");
    EXPECT_EQ(console_session_users(), (std::vector<std::uint32_t>{0, 505}));
    EXPECT_EQ(root.calls().find("[-u] [-u]"), std::string::npos);
    EXPECT_EQ(root.calls().find("--help"), std::string::npos);
    // The log writes each argument in brackets. Finding eve's call shows that calls to id are
    // recorded, which gives the two absences above their meaning.
    EXPECT_NE(root.calls().find("id [-u] [eve]"), std::string::npos);
}

TEST(SessionUsers, MissingToolsAndAnUnreadableConsoleLeaveTheLoginWindow) {
    UpdaterRoot root;
    // Only the paths are redirected to names that do not exist; the root's destructor restores the
    // record. With no source left, the result falls back to id 0.
    auto p = platform::paths();
    p.who = root.join("absent-who");
    p.launchctl = root.join("absent-launchctl");
    p.dev_console = root.join("absent-console");
    platform::set_paths(p);
    EXPECT_EQ(console_session_users(), std::vector<std::uint32_t>{0});
}

TEST(SessionUsers, UidTextsParseAsUnsigned32BitDecimals) {
    // 4294967295 is the largest 32-bit value, and one more is refused instead of wrapping to 0.
    // One leading plus is allowed, a second is not, and the rest must be digits to the end. The
    // optional keeps a valid 0 apart from a failure.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"501", 501}, {"+501", 501}, {"0", 0}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"5 01", std::nullopt}, {"0x1f", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_uid(text), value) << text;
}

}  // namespace
}  // namespace platform::macos
