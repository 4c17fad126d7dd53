// API posts over loopback HTTPS with the TLS choice already cached, against the same POST
// made with a bare curl easy handle.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "bench/ratio_report.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "src/common/http_post.hpp"
#include "tests/http_test_support.hpp"

namespace {

// Shared by both benchmarks so that they send the same bytes. It also outlives each curl transfer,
// which reads the body through a pointer.
const std::string kBody = R"({"id":"123456789","uuid":"7d444840-9dc0-11d1-b245-5ffdce74fad2","ver":1005000})";

// A home of its own (the configuration is read from there), trusted test certificates and an
// HTTPS server answering every POST.
struct Loopback {
    // The order of the members matters: the server's initialiser reads the certificate files, so
    // the certificates must be constructed before it. Destruction runs the other way, stopping the
    // server before its files go.
    platform::testing::TempDir home;
    zelq_common::testing::TrustedTestCertificates trusted;
    zelqs_http::testing::HttpServer server{
        [](const zelqs_http::testing::ReceivedRequest&) {
            return zelqs_http::testing::respond(200, R"({"accepted":true})", {{"Content-Type", "application/json"}});
        },
        std::pair(trusted.files().server_cert_file, trusted.files().server_key_file)};

    // Runs after the members are constructed, so the home directory already exists when it is set
    // as the process's home.
    Loopback() {
        auto paths = platform::paths();
        paths.home = home.path();
        platform::set_paths(paths);
    }
};

// Destroyed at exit, so its home and certificate directories go with the run.
Loopback& loopback() {
    // Built by whichever benchmark calls first, then shared, so both post to the same server.
    static Loopback instance;
    return instance;
}

// Returning the full size tells curl that everything was consumed. A smaller number would abort
// the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_ApiPost(benchmark::State& state) {
    const std::string url = loopback().server.url("/api/heartbeat-like");
    // Done before the loop, so the choice is in the cache from the first timed post on.
    zelq_common::tls::upsert_tls_cache(url, zelq_common::tls::TlsType::PortableTls, false);
    for (auto _ : state) {
        auto posted = zelq_common::runtime::block_on(
            common::http_post(url, std::vector<std::uint8_t>(kBody.begin(), kBody.end()), std::nullopt));
        if (!posted || posted->first != 200) state.SkipWithError("the post failed");
    }
    // kIsRate divides by the elapsed time: 500 iterations in 2 seconds are reported as 250.
    state.counters["posts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareCurlPost(benchmark::State& state) {
    const std::string url = loopback().server.url("/api/heartbeat-like");
    const std::string ca = loopback().trusted.files().ca_file;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        // A new handle for each post starts with an empty connection cache, so every iteration
        // pays for a connection and a TLS handshake.
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // curl verifies the server by default, and the test certificate is only accepted with its
        // own CA file.
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("the post failed");
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) state.SkipWithError("the post was not answered with 200");
        // curl does not copy the header list, so it may only be freed once the transfer is over.
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    state.counters["posts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is measured because much of each post is spent waiting on the server, which the CPU
// time of this thread would not show.
BENCHMARK(BM_ApiPost)->UseRealTime();
BENCHMARK(BM_BareCurlPost)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv, {{"BM_ApiPost", "BM_BareCurlPost", bench::Figure::counter("posts/s")}});
}
