/*
 * Builds a small application bundle in a temporary directory, signs it with a fresh key and checks
 * what verification accepts. The first test is a table: each row signs a new bundle, changes it
 * afterwards and names the error text expected. The second signs an unchanged bundle and examines
 * the manifest text for order, modes, escaping and hashes. Key pairs are generated per test, so no
 * row depends on a stored key.
 */
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <functional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/platform/bundle_signature.hpp"
#include "libs/platform/testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct KeyPair {
    KeyPair() {
        // sodium_init must come before key generation; it returns 1 when already initialised, so
        // only a negative result is a failure and later pairs can be made freely.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

// Creates missing parent directories first and truncates an existing file, so the same helper
// builds the bundle and tampers with it. Rewriting a file keeps its mode, which leaves the content
// as the only difference in the tampered row.
void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// App.app with an executable, a property list and a framework whose Current links to A.
std::string make_bundle(const testing::TempDir& dir) {
    const auto bundle = dir.join("Quorvane.app");
    write(bundle + "/Contents/Info.plist", "<plist/>");
    write(bundle + "/Contents/MacOS/service", "#!/bin/sh\n");
    ::chmod((bundle + "/Contents/MacOS/service").c_str(), 0755);
    write(bundle + "/Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit");
    ::chmod((bundle + "/Contents/Frameworks/Kit.framework/Versions/A/Kit").c_str(), 0644);
    // The target is the relative name "A", resolved from within Versions; the manifest test
    // depends on this exact one-byte target.
    fs::create_directory_symlink("A", bundle + "/Contents/Frameworks/Kit.framework/Versions/Current");
    // The space and the percent sign in this name exercise the manifest's escaping.
    write(bundle + "/Contents/Resources/odd name %.txt", "odd");
    return bundle;
}

TEST(BundleSignature, OnlyTheSignedContentsFromTheTrustedKeyPass) {
    const KeyPair trusted;
    const KeyPair foreign;
    using Change = std::function<void(const std::string& bundle)>;
    // One scenario: who signs, what is done to the bundle after signing, and a fragment the error
    // must contain. An empty change leaves the bundle as signed.
    struct Row {
        std::string name;
        const KeyPair* signer;  // null: left unsigned
        Change change;
        std::string error;      // empty: passes
    };
    const std::string changed = "the bundle's contents differ from what was signed";
    const std::vector<Row> rows = {
        {"good signature", &trusted, {}, ""},
        {"unsigned", nullptr, {}, "no signature at"},
        {"foreign key", &foreign, {}, "the signature does not verify with the trusted key"},
        {"tampered file", &trusted, [](const std::string& b) { write(b + "/Contents/MacOS/service", "#!/bin/sh\nid\n"); },
         changed},
        {"extra file", &trusted, [](const std::string& b) { write(b + "/Contents/MacOS/helper", ""); }, changed},
        {"removed file", &trusted, [](const std::string& b) { fs::remove(b + "/Contents/Info.plist"); }, changed},
        {"mode changed", &trusted, [](const std::string& b) { ::chmod((b + "/Contents/MacOS/service").c_str(), 04755); },
         changed},
        {"link retargeted", &trusted,
         [](const std::string& b) {
             const auto link = b + "/Contents/Frameworks/Kit.framework/Versions/Current";
             fs::remove(link);
             // Still a link of the same name, so only its target can give the change away.
             fs::create_directory_symlink("/", link);
         },
         changed},
        {"bundle root made writable for all", &trusted, [](const std::string& b) { ::chmod(b.c_str(), 0777); }, changed},
        {"truncated signature", &trusted,
         [](const std::string& b) { fs::resize_file(b + "/" + std::string(kBundleSignaturePath), 10); },
         "the signature is truncated"},
        {"signature replaced by a link", &trusted,
         [](const std::string& b) {
             const auto path = b + "/" + std::string(kBundleSignaturePath);
             // The genuine signature is moved beside the bundle and linked back, so its bytes are
             // still reachable; the link itself has to be refused.
             fs::rename(path, b + "/../moved");
             fs::create_symlink(b + "/../moved", path);
         },
         "no signature at"},
        {"signature a named pipe", &trusted,
         [](const std::string& b) {
             const auto path = b + "/" + std::string(kBundleSignaturePath);
             // The regular file has to go first, because mkfifo fails on a path that exists.
             fs::remove(path);
             ::mkfifo(path.c_str(), 0600);
         },
         "is not a file"},
        // Sparse: a gibibyte that takes no room on disk, and must take none in memory.
        {"signature file of a gibibyte", &trusted,
         [](const std::string& b) { fs::resize_file(b + "/" + std::string(kBundleSignaturePath), 1ull << 30); },
         "signature file too large"},
        {"signature file a byte over the bound", &trusted,
         [](const std::string& b) { fs::resize_file(b + "/" + std::string(kBundleSignaturePath), kMaxSignatureFileSize + 1); },
         "signature file too large"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row keeps one row's damage out of the next.
        testing::TempDir dir;
        const auto bundle = make_bundle(dir);
        if (row.signer) {
            ASSERT_TRUE(sign_bundle(bundle, row.signer->secret_key));
        }
        // Runs after signing, so the signature describes the bundle as it was before the change.
        if (row.change) row.change(bundle);
        // The trusted public key is the same in every row, which is what makes the row signed by
        // the foreign key fail.
        auto verified = verify_bundle_signature(bundle, BundleTrust{dir.join("installed.app"), trusted.public_key});
        if (row.error.empty()) {
            EXPECT_TRUE(verified) << verified.error();
        } else {
            ASSERT_FALSE(verified);
            // Matches a fragment, since some messages go on to include a path or other detail.
            EXPECT_NE(verified.error().find(row.error), std::string::npos) << verified.error();
        }
    }
}

TEST(BundleSignature, TheManifestListsEveryEntryButTheSignatureInPathOrder) {
    const KeyPair key;
    testing::TempDir dir;
    const auto bundle = make_bundle(dir);
    ASSERT_TRUE(sign_bundle(bundle, key.secret_key));
    auto manifest = bundle_manifest(bundle);
    ASSERT_TRUE(manifest) << manifest.error();
    // The signature file cannot be listed in the manifest it signs: writing it would change the
    // very contents being described.
    EXPECT_EQ(manifest->find("manifest.signed"), std::string::npos);
    // The bundle's own directory first, by its mode.
    EXPECT_TRUE(std::regex_search(*manifest, std::regex("^d 0[0-7]{3} 0 - \\.\n"))) << *manifest;
    // The directory that holds the signature is listed all the same. The pattern accepts any
    // permission digits because the mode of a created directory depends on the umask.
    EXPECT_TRUE(std::regex_search(*manifest, std::regex("\nd 0[0-7]{3} 0 - Contents/_CodeSignature\n"))) << *manifest;
    // For the link to "A", the 1 is the length of the target and 41 is its single byte in
    // hexadecimal.
    EXPECT_NE(manifest->find("l 0777 1 41 Contents/Frameworks/Kit.framework/Versions/Current\n"), std::string::npos);
    // A space becomes %20 and a percent sign %25, so a name cannot be mistaken for a field
    // separator or an escape.
    EXPECT_NE(manifest->find(" Contents/Resources/odd%20name%20%25.txt\n"), std::string::npos);
    // sha256("kit")
    EXPECT_NE(manifest->find("f 0644 3 cbc8a597a67c465497550c4a4a7eebdb138442c06be06a78cc1ee8715658ff44 "
                             "Contents/Frameworks/Kit.framework/Versions/A/Kit\n"),
              std::string::npos)
        << *manifest;
    const auto contents = manifest->find(" Contents\n");
    const auto info = manifest->find(" Contents/Info.plist\n");
    ASSERT_NE(contents, std::string::npos);
    // A directory comes before its own entries, as "Contents" is a prefix of
    // "Contents/Info.plist".
    EXPECT_LT(contents, info);

    // A named pipe is neither file, directory nor link, so the manifest as a whole fails instead
    // of leaving the entry out.
    ASSERT_EQ(::mkfifo((bundle + "/Contents/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(bundle_manifest(bundle));
}

}  // namespace
}  // namespace platform
