#include "libs/zelq_common/testing/webrtc_chromium.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/platform/tool.hpp"

namespace zelq_common::testing {

namespace {

// Long enough for a cold start on a loaded machine.
constexpr auto kPageLimit = std::chrono::seconds(60);
constexpr int kPollMs = 250;
constexpr std::size_t kLogTail = 800;

std::optional<std::string> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string tail_of(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() <= kLogTail ? all : "..." + all.substr(all.size() - kLogTail);
}

std::vector<std::string> browser_arguments(const std::string& program, const std::string& profile,
                                           const std::string& page_host, const std::string& url) {
    // Without the background switches it reaches for outside hosts at every start, and it
    // looks names up even with them: none resolves here but the page's host. Its host
    // addresses stay hidden behind mDNS names, as in a user's browser.
    std::vector<std::string> argv{program,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + page_host,
                                  "--user-data-dir=" + profile};
    // Chromium's sandbox refuses to run as root; nobody else gets it turned off.
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
    argv.push_back(url);
    return argv;
}

// Chromium's crash handler leaves the process group (a session of its own, under init) and
// only notices later that the browser has gone. It names our throwaway directory, which
// nothing else names.
void end_processes_naming(const std::string& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (command_line.find(directory + "/") != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
}

}  // namespace

ChromiumPeer::~ChromiumPeer() {
    browser_.reset();
    end_processes_naming(dir_.path());
}

Result<std::unique_ptr<ChromiumPeer>> ChromiumPeer::start(const std::string& role) {
    std::unique_ptr<ChromiumPeer> chromium(new ChromiumPeer());
    auto network = PrivateNetwork::create();
    if (!network) return fail(network.error().context("no private network for Chromium"));
    chromium->network_ = std::move(*network);
    auto program = on_path("chromium");
    if (!program) return fail(Error::not_found("chromium is not on PATH"));
    const std::string& address = chromium->network_->our_address();
    chromium->relay_ = std::make_unique<IndependentPeer>(std::vector<std::string>{
        "/usr/bin/python3", testing_script("webrtc_chromium_peer.py"), role, "--address", address});
    auto port = chromium->relay_->expect("listening");
    if (!port) return fail(port.error().context("the signalling relay"));
    ChildOptions options;
    options.own_process_group = true;
    options.network_namespace = chromium->network_->namespace_fd();
    options.stderr_file = chromium->dir_.join("chromium.log");
    // What it keeps outside its profile (crash reports, certificate stores) stays in there too.
    const std::string home = chromium->dir_.path();
    options.environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache"};
    chromium->browser_.emplace(browser_arguments(*program, chromium->dir_.join("profile"), address,
                                                 fmt::format("http://{}:{}/peer.html", address, *port)),
                               options);
    if (auto loaded = chromium->wait_for_page(); !loaded) return fail(loaded.error());
    return chromium;
}

Result<void> ChromiumPeer::wait_for_page() {
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto page = relay_->expect("page", kPollMs);
        if (page) return {};
        if (page.error().kind() != ErrorKind::TimedOut) return fail(page.error());
        if (auto status = browser_->ended()) {
            return fail(Error::not_found(fmt::format("Chromium ended ({}) before it loaded the page; its log: {}",
                                                     platform::ExitStatus::from_wait_status(*status).display(), tail_of(dir_.join("chromium.log")))));
        }
    }
    return fail(Error::timed_out(fmt::format("Chromium runs but never loaded the page; its log: {}",
                                             tail_of(dir_.join("chromium.log")))));
}

}  // namespace zelq_common::testing
