#include "tests/updater_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include "libs/platform/bundle_signature.hpp"
#include "libs/platform/tool.hpp"
#include "libs/zelq_common/src/config.hpp"

namespace updater::testing {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, not an error, so the call log reads as
// empty before any tool has written to it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is
    // complete before the mode changes or the file is run. The separate chmod sets the exact mode,
    // whatever the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// The old paths and settings are copied in the initialiser list, before the body replaces them.
// The root is opened to other users because some tests run a program from it under a second uid.
UpdaterRoot::UpdaterRoot() : saved_paths_(platform::paths()), saved_settings_(settings()) {
    ::chmod(path().c_str(), 0755);
    for (const auto* dir : {"Applications", "Library/LaunchDaemons", "Library/LaunchAgents", "var/run", "var/root",
                            "dev", "home", "certs", "tools/state"})
        fs::create_directories(join(dir));
    // The mode is set by a separate chmod because the umask would strip write bits at creation. As
    // in a real /tmp, every user may create entries but not remove those of others.
    fs::create_directories(join("tmp"));
    ::chmod(join("tmp").c_str(), 01777);
    write_file(join("dev/console"), "");
    // The tools are copied rather than shared, so each root has its own set beside its own state
    // directory.
    for (const auto& entry : fs::directory_iterator(QV_UPDATER_TOOLS_DIR)) {
        const auto target = join("tools/" + entry.path().filename().string());
        fs::copy_file(entry.path(), target);
        ::chmod(target.c_str(), 0755);
    }
    set_state("root", path());

    // Starting from the current record keeps the fields that are not redirected below.
    auto p = platform::paths();
    p.home = join("home");
    p.tmp = join("tmp");
    p.library = join("Library");
    p.applications = join("Applications");
    p.var_run = join("var/run");
    p.var_root = join("var/root");
    p.dev_console = join("dev/console");
    for (auto [field, name] : {std::pair{&platform::Paths::hdiutil, "hdiutil"}, {&platform::Paths::ditto, "ditto"},
                               {&platform::Paths::plist_buddy, "PlistBuddy"}, {&platform::Paths::who, "who"},
                               {&platform::Paths::id, "id"}, {&platform::Paths::launchctl, "launchctl"}})
        p.*field = tools() + "/" + name;
    p.update_script_search_path = tools() + ":/usr/bin:/bin:/usr/sbin:/sbin";
    platform::set_paths(p);
    zelq_common::config::detail::start_afresh();  // the records of this root, not an earlier test's

    Settings s;  // the product's waits, whatever an earlier test set
    s.update_endpoint = "https://api.quorvane.test/version/latest";
    s.release_host = "code.quorvane.test";
    s.running_version = "1.5.0";
    // This is the public half of the key that write_bundle uses by default, so a bundle signed
    // without naming a seed matches these settings.
    s.update_signing_public_key = service_testing::TestSigningKey(kUpdateKeySeed).public_key();
    set_settings(s);
}

// The directory member is declared first and so destroyed last, after the paths and settings have
// stopped pointing into it.
UpdaterRoot::~UpdaterRoot() {
    platform::set_paths(saved_paths_);
    set_settings(saved_settings_);
}

void UpdaterRoot::set_state(const std::string& name, const std::string& content) const {
    write_file(join("tools/state/" + name), content);
}

// Removing a state file that does not exist is not an error.
void UpdaterRoot::remove_state(const std::string& name) const { fs::remove(join("tools/state/" + name)); }

std::string UpdaterRoot::calls() const { return read_file(join("tools/state/calls.log")); }

// The certificate member must stay declared before the server, whose initialiser reads the
// certificate and key file names from it.
ProductServer::ProductServer(const UpdaterRoot& root, zelqs_http::testing::HttpServer::Handler handler)
    : certs_(zelq_common::testing::make_test_certificates(root.join("certs"), {"api.quorvane.test", "code.quorvane.test"})),
      server_(std::move(handler), std::pair{certs_.server_cert_file, certs_.server_key_file}) {
    auto p = platform::paths();
    p.system_trust_store = certs_.ca_file;
    p.web_root_store = root.join("no-web-roots");
    platform::set_paths(p);
    const auto port = std::to_string(server_.port());
    zelqs_http::http_client::set_connect_to(
        {"api.quorvane.test:443:127.0.0.1:" + port, "code.quorvane.test:443:127.0.0.1:" + port});
}

ProductServer::~ProductServer() { zelqs_http::http_client::set_connect_to({}); }

std::string info_plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

// The caller may add or replace entries in the returned maps before writing the bundle.
BundleFiles minimal_bundle(const std::string& version) {
    BundleFiles bundle;
    bundle.files["Contents/Info.plist"] = info_plist(version);
    bundle.files["Contents/MacOS/service"] = "#!/bin/sh\nexit 0\n";
    bundle.files["Contents/MacOS/Quorvane"] = "#!/bin/sh\nexit 0\n";
    return bundle;
}

void write_bundle(const std::string& dir, const BundleFiles& bundle, std::optional<std::uint8_t> seed) {
    fs::create_directories(dir);
    for (const auto& [relative, content] : bundle.files) write_file(dir + "/" + relative, content, 0755);
    // Link targets are stored as given and need not exist. Creating a link over an existing entry
    // throws, so a bundle with links needs a fresh directory.
    for (const auto& [relative, target] : bundle.links) {
        fs::create_directories(fs::path(dir + "/" + relative).parent_path());
        fs::create_symlink(target, dir + "/" + relative);
    }
    // Signing comes last, when every file and link is in place.
    if (!seed) return;
    service_testing::TestSigningKey key(*seed);
    if (auto signed_ok = platform::sign_bundle(dir, key.secret_key()); !signed_ok)
        throw std::runtime_error("signing the fixture bundle: " + signed_ok.error());
}

// For /r/home/App.app tar changes to /r/home and packs App.app, so the archive holds names
// relative to the bundle's parent. A trailing slash would leave the name empty, so pass the path
// without one.
void pack_image(const std::string& bundle_dir, const std::string& image) {
    const auto parent = fs::path(bundle_dir).parent_path().string();
    const auto name = fs::path(bundle_dir).filename().string();
    auto packed = platform::run_tool("/usr/bin/tar", {"-cf", image, "-C", parent, name});
    if (!packed || !packed->status.success()) throw std::runtime_error("packing the fixture image");
}

// Only direct entries are examined, and their order is unspecified. A directory that does not
// exist throws.
std::vector<std::string> entries_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
    return found;
}

}  // namespace updater::testing
