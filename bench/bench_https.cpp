// Processor time of HTTPS requests: TvtHTTPClient::getData in this process against whole curl(1)
// processes doing the same request, side by side in one run. Both verify the server against the
// system's roots plus the test CA (curl gets one bundle file holding both), so both parse the
// same roots. The server runs on its own threads; only the requesting thread's time is counted
// for the client, and only the child's for curl.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include "Library/unHTTPClient.h"
#include "LoopbackServer.h"
#include "Platform/ownedptr.h"
#include "TempDir.h"
#include "TestCertificates.h"

namespace {

constexpr int kRequests = 20;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& usage) {
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return cpuSeconds(usage);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/// The system's roots as libcurl finds them by default.
std::string systemBundlePath() {
    const OwnedPtr<CURL, curl_easy_cleanup> easy(curl_easy_init());
    char* path = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path);
    return path != nullptr ? path : "";
}

/// Processor time of one curl process fetching url, or a negative value if it failed.
double curlProcessSeconds(const std::string& bundle, const std::string& url) {
    std::vector<std::string> words{"curl", "-s", "-f", "-o", "/dev/null", "--cacert", bundle, url};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return cpuSeconds(usage);
}

} // namespace

int main() {
    const TestCertificates certificates;
    TlsSettings tls;
    tls.certFile = certificates.serverCert;
    tls.keyFile = certificates.serverKey;
    LoopbackServer server(tls);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<ok/>", "text/xml");
    });
    server.start();
    const std::string url = server.url("/");

    const TempDir dir;
    const std::string bundle = (dir.path() / "bundle.pem").string();
    std::ofstream(bundle, std::ios::binary)
        << readAll(systemBundlePath()) << readAll(certificates.caCert.string());
    if (!InternetAddTrustedRootsFile(certificates.caCert.string())) {
        std::fprintf(stderr, "cannot trust the test CA\n");
        return 1;
    }

    std::vector<double> ours;
    for (int i = 0; i < kRequests; ++i) {
        TvtHTTPClient client;
        client.popforcert = false;
        const double before = threadCpuSeconds();
        const std::string body = client.getData(url);
        ours.push_back(threadCpuSeconds() - before);
        if (body != "<ok/>") {
            std::fprintf(stderr, "request %d failed: %d %s\n", i + 1, client.errorcode,
                         client.errormessage.c_str());
            return 1;
        }
    }
    std::vector<double> theirs;
    for (int i = 0; i < kRequests; ++i) {
        const double cpu = curlProcessSeconds(bundle, url);
        if (cpu < 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        theirs.push_back(cpu);
    }

    double total = 0;
    for (const double cpu : ours)
        total += cpu;
    const double perRequest = total / kRequests;
    const double curlMedian = median(theirs);
    const double later = median(std::vector<double>(ours.begin() + 1, ours.end()));
    std::printf("requests                          %d each, roots from %s\n", kRequests,
                systemBundlePath().c_str());
    std::printf("TvtHTTPClient first request       %7.2f ms CPU\n", ours.front() * 1e3);
    std::printf("TvtHTTPClient later (median)      %7.2f ms CPU\n", later * 1e3);
    std::printf("TvtHTTPClient per request (all)   %7.2f ms CPU (target <= 5 ms)\n", perRequest * 1e3);
    std::printf("curl process (median)             %7.2f ms CPU\n", curlMedian * 1e3);
    std::printf("ratio first request / curl        %7.2f (target <= 1.2)\n", ours.front() / curlMedian);
    std::printf("ratio per request / curl          %7.2f\n", perRequest / curlMedian);
    return 0;
}
