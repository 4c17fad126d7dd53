#pragma once

// Shared set-up of the updater tests: a temporary root that the paths record points into,
// with the stand-in tools of tests/updater_tools copied there, and signed fixture bundles
// packed as the stand-in hdiutil's images.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "src/updater/settings.hpp"
#include "tests/http_test_support.hpp"
#include "tests/service_signing.hpp"

namespace updater::testing {

// The seed base of the key release bundles are signed with in the tests that install in
// this process (UpdaterRoot trusts it); the test build of the service trusts the build's own
// test key instead (tests/release_signing_key.hpp).
inline constexpr std::uint8_t kUpdateKeySeed = 41;

// A root for one test: tmp (1777), Applications, Library/Launch{Daemons,Agents}, var/run,
// var/root, a console device owned by root and the stand-in tools under tools/ with their
// state in tools/state/. The paths record and the updater's settings point here (waits as
// in production, the release host "code.quorvane.test", the test signing key); both are
// restored afterwards.
class UpdaterRoot {
public:
    UpdaterRoot();
    ~UpdaterRoot();
    UpdaterRoot(const UpdaterRoot&) = delete;
    UpdaterRoot& operator=(const UpdaterRoot&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string join(const std::string& relative) const { return dir_.join(relative); }
    std::string tools() const { return join("tools"); }
    std::string installed_bundle() const { return join("Applications/Quorvane.app"); }

    // A file of the tools' state directory ("who", "users", "gui_uids", a flag such as
    // "plant-staged"); remove_state deletes it.
    void set_state(const std::string& name, const std::string& content = "") const;
    void remove_state(const std::string& name) const;
    // Every call the stand-ins recorded, one per line.
    std::string calls() const;

private:
    platform::testing::TempDir dir_;
    platform::Paths saved_paths_;
    Settings saved_settings_;
};

// A loopback HTTPS server standing for the product's hosts "api.quorvane.test" and
// "code.quorvane.test": a test-time authority issued its certificate and is the only root the
// process trusts, and connect-to sends both names' port 443 to it.
class ProductServer {
public:
    ProductServer(const UpdaterRoot& root, zelqs_http::testing::HttpServer::Handler handler);
    ~ProductServer();
    ProductServer(const ProductServer&) = delete;
    ProductServer& operator=(const ProductServer&) = delete;

    std::uint16_t port() const { return server_.port(); }
    const zelq_common::testing::TestCertificates& certificates() const { return certs_; }
    std::vector<zelqs_http::testing::ReceivedRequest> requests() const { return server_.requests(); }

private:
    zelq_common::testing::TestCertificates certs_;
    zelqs_http::testing::HttpServer server_;
};

// A response that the test changes while a server answers with it.
class CannedReply {
public:
    explicit CannedReply(zelqs_http::testing::CannedResponse initial) : reply_(std::move(initial)) {}
    void set(zelqs_http::testing::CannedResponse reply) {
        std::lock_guard guard(lock_);
        reply_ = std::move(reply);
    }
    zelqs_http::testing::CannedResponse get() const {
        std::lock_guard guard(lock_);
        return reply_;
    }

private:
    mutable std::mutex lock_;
    zelqs_http::testing::CannedResponse reply_;
};

// The contents of a fixture bundle, by path inside it.
struct BundleFiles {
    std::map<std::string, std::string> files;      // regular files, mode 0755
    std::map<std::string, std::string> links;      // symbolic links and their targets
};

// App.app with Contents/Info.plist of `version` and the two executables as small scripts.
BundleFiles minimal_bundle(const std::string& version);

std::string info_plist(const std::string& version);

// Writes the bundle at `dir` (created) and signs it with the key of `seed` (none: unsigned).
void write_bundle(const std::string& dir, const BundleFiles& bundle, std::optional<std::uint8_t> seed = kUpdateKeySeed);

// Packs the directory `bundle_dir` (named App.app) into a stand-in image at `image`.
void pack_image(const std::string& bundle_dir, const std::string& image);

// Every entry of `dir` whose name starts with `prefix`, as full paths.
std::vector<std::string> entries_with_prefix(const std::string& dir, const std::string& prefix);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace updater::testing
