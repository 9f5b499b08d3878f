// The suite runner's own cost: a 100-step suite through a transport that answers at once (all
// of its time is the runner's), through the tester's HTTP client against a loopback server, and
// 100 message posts against the simulator (the runner's time against the sum of its requests'
// times, target at most 5 % over); an XPath
// expectation on a 10 MiB answer (target within 50 ms, parsing included); and the memory of a
// 1,000-step run, which must stay flat (the answers are not kept).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "GatewaySimProcess.h"
#include "Library/unHTTPClient.h"
#include "Library/unSuiteExpect.h"
#include "Library/unSuiteRunner.h"
#include "Library/unSuiteXml.h"
#include "LoopbackServer.h"

namespace {

using std::chrono::milliseconds;

// The reports of the body stand in this default namespace, and XPath 1.0 matches an unprefixed
// name only outside any namespace, so the expressions below bind the prefix r to it and write
// r:report.
constexpr const char* ReportsNamespace = "urn:zentrix:reports";

// The size is tested before each entry, so the text reaches `bytes` and then runs over by part of
// an entry and the closing lines. With 4 KiB, the 60 bytes of the head and entries of 94 or 95
// bytes give 43 numbered reports, and then the last one.
std::string reportsOf(std::size_t bytes) {
    std::string body = "<?xml version=\"1.0\"?>\n<reports xmlns=\"" + std::string(ReportsNamespace) + "\">\n";
    for (int i = 0; body.size() < bytes; ++i)
        body += "  <report id=\"r" + std::to_string(i) + "\" message-id=\"1700000000" +
                std::to_string(100000 + i) + "\" status=\"delivered\" at=\"2026-12-16T10:00:00\"/>\n";
    // The report the expressions look for: its id and message-id differ from every numbered one,
    // and it closes the list, so that [last()] picks it too.
    body += "  <report id=\"last\" message-id=\"1700000000LASTX\" status=\"delivered\"/>\n</reports>\n";
    return body;
}

// Writes the suite as YAML and reads it with the real parser. Each step names its address through
// ${receiving_url}, so one text serves both the made-up host and the loopback server; the profile
// handed to runSuite decides.
TSuite suiteOfSteps(int steps) {
    std::string text = "suite: bench\nnamespaces: { r: \"" + std::string(ReportsNamespace) + "\" }\nsteps:\n";
    for (int i = 0; i < steps; ++i)
        text += "  - request: { url: \"${receiving_url}/reports\" }\n"
                "    expect:\n"
                "      - status: 200\n"
                "      - xpath: \"//r:report[@id='last']/@status\"\n"
                "        equals: delivered\n"
                "    capture: { last: { xpath: \"string(//r:report[last()]/@message-id)\" } }\n";
    TSuiteParse parse = parseSuiteText(text, "bench.suite.yaml");
    // A suite that does not read has no value to return, so the first error is thrown with its
    // text instead of measuring nothing.
    if (!parse.ok())
        throw std::runtime_error("the benchmark's suite does not read: " + errorText(parse.errors.front()));
    return *parse.suite;
}

// Answers each request alike without looking at it, so what remains in the measured time is the
// runner's work and the copy of the body.
class InstantTransport final : public TSuiteTransport {
public:
    explicit InstantTransport(std::string body) : Body(std::move(body)) {}
    TSuiteAnswer exchange(const TSuiteRequest&) override {
        TSuiteAnswer answer;
        answer.answered = true;
        answer.status = 200;
        answer.statusLine = "HTTP/1.1 200 OK";
        answer.headerBlock = "Content-Type: text/xml\r\n";
        // Each answer gets its own copy of the body; in the memory run this means a fresh 256 KiB
        // for each step, which would add up if answers were kept.
        answer.body = Body;
        return answer;
    }

private:
    std::string Body;
};

// Sends each request with a new client and adds up the time spent in the requests. The sum runs
// over the whole life of the transport, as the benchmark's own sum does over all its iterations,
// so the two can be compared.
class HttpTransport final : public TSuiteTransport {
public:
    int64_t requestMicroseconds = 0;

    TSuiteAnswer exchange(const TSuiteRequest& request) override {
        TvtHTTPClient client;
        client.popforcert = false;
        const auto start = std::chrono::steady_clock::now();
        TSuiteAnswer answer;
        answer.body = client.getData(request.url);
        // Only the call itself is on this clock. Making the client, reading the status line and
        // the fractions lost in rounding down to whole microseconds all fall to the runner's
        // share.
        requestMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Without a single response header line the exchange counts as unanswered, and the status
        // line and status keep their defaults.
        answer.answered = client.AResponseHeaders.count() > 0;
        if (answer.answered) {
            answer.statusLine = client.AResponseHeaders[0];
            // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at index 9, reads
            // 200 and stops at the next space.
            answer.status = std::atoi(answer.statusLine.c_str() + answer.statusLine.find(' ') + 1);
        }
        return answer;
    }
};

// The receiving address is the only one set, as the steps of suiteOfSteps use no other.
TSuiteProfile profileAt(const std::string& base) {
    TSuiteProfile profile;
    profile.name = "bench";
    profile.receivingUrl = base;
    return profile;
}

// A run whose expectations fail takes another path than the one to be measured, so it is reported
// as an error instead of a time.
void checkHeld(benchmark::State& state, const TSuiteResult& result) {
    if (result.verdict != TSuiteVerdict::Held)
        state.SkipWithError("the benchmark's suite did not hold");
}

// 100 steps, each with a status, an XPath expectation and a capture, answered at once.
void BM_RunnerOverhead(benchmark::State& state) {
    // Built before the loop, so that reading the YAML is not part of the time.
    const TSuite suite = suiteOfSteps(100);
    InstantTransport transport(reportsOf(4 * 1024));
    TSuiteObserver observer;
    int64_t runMicroseconds = 0;
    for (auto _ : state) {
        // Timed by hand besides the library's own clock, because the counter below needs the sum
        // over all iterations.
        const auto start = std::chrono::steady_clock::now();
        const TSuiteResult result = runSuite(suite, profileAt("http://bench.test"), transport, observer);
        runMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        checkHeld(state, result);
    }
    // The 100.0 is the number of steps in the suite and must change with it: 50,000 µs over 10
    // iterations is 50 µs per step.
    state.counters["per_step_us"] =
        static_cast<double>(runMicroseconds) / (100.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RunnerOverhead)->Unit(benchmark::kMillisecond);

// The same suite over real loopback requests: the runner's share beyond its requests' times.
void BM_RunnerAgainstLoopback(benchmark::State& state) {
    LoopbackServer server;
    const std::string body = reportsOf(4 * 1024);
    // The handler holds `body` by reference, so the server has to be stopped before this function
    // ends and the string goes away.
    server.routes().Get("/reports", [&body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/xml");
    });
    server.start();
    const TSuite suite = suiteOfSteps(100);
    HttpTransport transport;
    TSuiteObserver observer;
    int64_t runMicroseconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const TSuiteResult result = runSuite(suite, profileAt(server.url("")), transport, observer);
        runMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        checkHeld(state, result);
    }
    server.stop();
    // The share beyond the requests, in per cent of them: runs of 52,000 µs in all with 50,000 µs
    // of requests give 4.
    state.counters["runner_over_requests_pct"] =
        100.0 * static_cast<double>(runMicroseconds - transport.requestMicroseconds) /
        static_cast<double>(transport.requestMicroseconds);
}
// The count is fixed, so that one measurement is 20 runs of 100 steps, 2,000 requests.
BENCHMARK(BM_RunnerAgainstLoopback)->Unit(benchmark::kMillisecond)->Iterations(20);

// A client of the tester's own over TLS, pinned to the simulator's certificate: a POST for a
// message, a GET otherwise, each timed.
class SimulatorTransport final : public TSuiteTransport {
public:
    explicit SimulatorTransport(std::string fingerprint) : Fingerprint(std::move(fingerprint)) {}
    int64_t requestMicroseconds = 0;

    TSuiteAnswer exchange(const TSuiteRequest& request) override {
        TvtHTTPClient client;
        client.popforcert = false;
        client.contentType = "text/xml";
        // The client is given the fingerprint the simulator reported, as the pin for its
        // certificate.
        client.pinnedCertificates = {Fingerprint};
        const auto start = std::chrono::steady_clock::now();
        TSuiteAnswer answer;
        // Any method other than POST goes out as a GET, and its body is not sent.
        answer.body = request.method == "POST" ? client.postData(request.url, request.body)
                                               : client.getData(request.url);
        requestMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        answer.answered = client.AResponseHeaders.count() > 0;
        if (answer.answered) {
            answer.statusLine = client.AResponseHeaders[0];
            answer.status = std::atoi(answer.statusLine.c_str() + answer.statusLine.find(' ') + 1);
        }
        return answer;
    }

private:
    std::string Fingerprint;
};

// The measure: 100 message posts against the simulator, each with a status and an XPath
// expectation on its receipt; the runner's time beyond the sum of its requests' times.
void BM_RunnerAgainstSimulator(benchmark::State& state) {
    // The process id in the name keeps two benchmark processes running at once out of each other's
    // folder.
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("zentrix-bench-suite-sim-" + std::to_string(getpid()));
    TGatewaySimProcess simulator(GATEWAY_SIM_EXE, {}, {{"XDG_DATA_HOME", data.string()}});
    (void)simulator.waitForLines(2);
    std::string text = "suite: bench\nsteps:\n";
    for (int i = 0; i < 100; ++i)
        text += "  - post-message: {}\n    expect:\n      - status: 200\n"
                "      - { xpath: /receipt/@status, equals: accepted }\n";
    // The parse result is kept for the whole function, because the loop runs the suite held inside
    // it.
    const TSuiteParse parse = parseSuiteText(text, "bench.suite.yaml");
    if (!parse.ok()) {
        state.SkipWithError("the benchmark's suite does not read");
        return;
    }
    TSuiteProfile profile;
    profile.name = "bench";
    // The port is known only once the simulator runs, so the three addresses are put together
    // here; they differ in the last part of the path alone.
    const std::string base = "https://127.0.0.1:" + std::to_string(simulator.port()) + "/premiumsms/";
    profile.sendingUrl = base + "receiver";
    profile.receivingUrl = base + "sender";
    profile.confirmUrl = base + "confirm";
    profile.fields.partnerName = "VantrySMS_01";
    SimulatorTransport transport(simulator.certificateFingerprint());
    TSuiteObserver observer;
    int64_t runMicroseconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const TSuiteResult result = runSuite(*parse.suite, profile, transport, observer);
        runMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        checkHeld(state, result);
    }
    // The simulator is stopped before its data folder is removed, so that it cannot write there
    // during the removal.
    simulator.stop();
    std::filesystem::remove_all(data);
    state.counters["runner_over_requests_pct"] =
        100.0 * static_cast<double>(runMicroseconds - transport.requestMicroseconds) /
        static_cast<double>(transport.requestMicroseconds);
}
// Three runs of 100 steps: 300 posts over TLS.
BENCHMARK(BM_RunnerAgainstSimulator)->Unit(benchmark::kMillisecond)->Iterations(3);

// One XPath expectation on a 10 MiB answer: the parse and the evaluation.
void BM_XPathOn10MiB(benchmark::State& state) {
    // The answer is put together by hand: neither the runner nor a transport takes part in this
    // measure.
    TSuiteAnswer answer;
    answer.answered = true;
    answer.status = 200;
    answer.body = reportsOf(std::size_t{10} << 20);
    TExpectation expectation;
    expectation.kind = TExpectationKind::XPath;
    expectation.op = TExpectationOperator::Equals;
    expectation.subject = "//r:report[@message-id='1700000000LASTX']/@status";
    expectation.value = "delivered";
    TSchemaCache schemas;
    for (auto _ : state) {
        // Made anew in each iteration, so that each one parses the answer again; made once before
        // the loop, it could not show the cost of a step's first check.
        TAnswerChecks checks(answer, {{"r", ReportsNamespace}}, ".", schemas);
        if (!checks.check(expectation).held)
            state.SkipWithError("the expectation did not hold");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(answer.body.size()));
}
BENCHMARK(BM_XPathOn10MiB)->Unit(benchmark::kMillisecond);

// The two parts of it: libxml2 building the tree of the answer (once for all the checks of a
// step), and the evaluation of the expression over that tree.
void BM_XPathOn10MiBParse(benchmark::State& state) {
    const std::string body = reportsOf(std::size_t{10} << 20);
    for (auto _ : state) {
        // The tree is built and freed within the iteration, so the time includes giving its memory
        // back.
        const TXmlDocument document(body);
        if (!document.ok())
            state.SkipWithError("the answer does not parse");
    }
}
BENCHMARK(BM_XPathOn10MiBParse)->Unit(benchmark::kMillisecond);

void BM_XPathOn10MiBEvaluate(benchmark::State& state) {
    // Parsed once before the loop, which leaves the evaluation alone on the clock.
    const TXmlDocument document(reportsOf(std::size_t{10} << 20));
    const TXmlNamespaces namespaces = {{"r", ReportsNamespace}};
    for (auto _ : state) {
        const TXPathEvaluation evaluation =
            evaluateXPath(document, "//r:report[@message-id='1700000000LASTX']/@status", namespaces, false);
        // Exactly one node must be found, since the message-id ending in LASTX occurs once in the
        // text; another count would mean that the wrong thing was timed.
        if (!evaluation.ok || evaluation.value.count != 1)
            state.SkipWithError("the expression did not find the report");
    }
}
BENCHMARK(BM_XPathOn10MiBEvaluate)->Unit(benchmark::kMillisecond);

// The first two fields of statm are the total and the resident size in pages. With pages of 4,096
// bytes the factor is 4, so 2,500 resident pages give 10,000 KiB. If the file cannot be read, the
// result is 0.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident memory after the 100th and the last step of a run.
class MemoryObserver final : public TSuiteObserver {
public:
    long after100 = 0;
    long atEnd = 0;

    void stepEnded(const TSuiteStepResult&, const std::string&) override {
        // The counter is raised before the comparison, so the sample is taken as the 100th step
        // ends, when the first allocations are behind the run.
        if (++Steps == 100)
            after100 = residentKiB();
        // Overwritten at each step, so that after the run it holds the last step's value without
        // the observer knowing the number of steps.
        atEnd = residentKiB();
    }

private:
    int Steps = 0;
};

// 1,000 steps with 256 KiB answers: the memory after 1,000 steps against that after 100.
void BM_MemoryOver1000Steps(benchmark::State& state) {
    const TSuite suite = suiteOfSteps(1000);
    InstantTransport transport(reportsOf(256 * 1024));
    for (auto _ : state) {
        // A new observer for each run, since its step counter must start from zero.
        MemoryObserver observer;
        const TSuiteResult result = runSuite(suite, profileAt("http://bench.test"), transport, observer);
        checkHeld(state, result);
        state.counters["rss_after_100_kib"] = static_cast<double>(observer.after100);
        // If the answers were kept, the 900 steps after the 100th would add 900 × 256 KiB, about
        // 225 MiB, which could not be overlooked here.
        state.counters["rss_growth_100_to_1000_kib"] =
            static_cast<double>(observer.atEnd - observer.after100);
    }
}
// One iteration only: a second run would start in a process whose memory had already grown, and
// its figures would overwrite those of the first.
BENCHMARK(BM_MemoryOver1000Steps)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
