#include "SimServer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <strings.h>

#include <sys/socket.h>

#include "HttpSyntax.h"
#include "LogText.h"
#include "ReplyXml.h"

namespace gatewaysim {

namespace {

constexpr const char* xmlContentType = "text/xml; charset=utf-8";
constexpr const char* notFoundText =
    "no such address; the gateway answers /premiumsms/receiver, /premiumsms/sender and /premiumsms/confirm";

// The handler's one-line summary, handed to the logger, which httplib calls on the same thread
// right after the response is written; and the scenario that shapes the answer, drawn when the
// request is admitted (or, for an answer httplib gives on its own, when it is written).
thread_local std::string requestSummary;
thread_local std::optional<Scenario> requestScenario;
thread_local std::string replyScenario;

struct Route {
    std::string_view path;
    std::string_view allow; // the Allow header of a 405
    bool takesBody;
    FaultPlace place;
};

constexpr std::array<Route, 3> routes{{
    {"/premiumsms/receiver", "POST", true, FaultPlace::Receiver},
    {"/premiumsms/sender", "GET, HEAD", false, FaultPlace::Sender},
    {"/premiumsms/confirm", "GET, HEAD", false, FaultPlace::Confirm},
}};

const Route* findRoute(std::string_view path) {
    const auto* const found =
        std::find_if(routes.begin(), routes.end(), [path](const Route& r) { return r.path == path; });
    return found == routes.end() ? nullptr : &*found;
}

bool allows(const Route& route, std::string_view method) {
    std::string_view rest = route.allow;
    while (!rest.empty()) {
        const size_t comma = rest.find(", ");
        if (rest.substr(0, comma) == method) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    return false;
}

// How a request frames its body. One that frames it ambiguously (both or several length
// headers, a coding other than chunked, a length that is not a number) is refused: a peer
// that reads it differently would find the next request elsewhere.
struct Framing {
    bool hasBody = false;
    std::optional<uint64_t> length; // none for chunked
    std::string problem;
};

// Read from the header fields as sent: httplib decodes %-escapes in header values, which no peer does.
Framing framingOf(const RequestHead& head) {
    const std::vector<std::string_view> lengths = head.values("Content-Length");
    const std::vector<std::string_view> codings = head.values("Transfer-Encoding");
    if (!codings.empty()) {
        if (codings.size() > 1 || !lengths.empty() ||
            strcasecmp(std::string(codings.front()).c_str(), "chunked") != 0) {
            return {true, std::nullopt,
                    "a body is sent either with one Content-Length or with Transfer-Encoding: chunked alone"};
        }
        return {true, std::nullopt, {}};
    }
    if (lengths.empty()) {
        return {};
    }
    const std::string_view value = lengths.front();
    const bool number = lengths.size() == 1 && !value.empty() && value.size() <= 18 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!number) {
        return {true, std::nullopt, "Content-Length must be one decimal number"};
    }
    const uint64_t length = std::stoull(std::string(value));
    return {length > 0, length, {}};
}

// The faults of the current request, as far as they shape its answer.
Faults requestFaults() {
    return requestScenario ? requestScenario->faults : Faults{};
}

void answer(httplib::Response& response, Reply reply) {
    response.status = reply.status;
    response.set_content(withXmlFaults(std::move(reply.body), requestFaults()), xmlContentType);
    requestSummary = std::move(reply.summary);
    replyScenario = std::move(reply.scenario);
}

// A request that breaks HTTP gets its reason into the log as well: the client's author needs it.
std::string rejectionSummary(const std::string& code, const std::string& text) {
    return code == "bad-request" ? "rejected " + code + ": " + text : "rejected " + code;
}

void refuse(httplib::Response& response, int status, const std::string& code, const std::string& text) {
    answer(response, Reply{status, errorReply(code, text), rejectionSummary(code, text), {}});
}

std::string tooLargeText() {
    return "the request body is larger than " + std::to_string(maxBodyBytes) + " bytes";
}

std::pair<std::string, std::string> describeError(int status) {
    switch (status) {
    case 400:
        return {"bad-request", "the request or its body could not be read as HTTP"};
    case 404:
        return {"not-found", notFoundText};
    case 413:
        return {"body-too-large", tooLargeText()};
    case 408:
        return {"request-timeout", "the request did not arrive in time"};
    case 414:
        return {"uri-too-long", "the request line is too long"};
    case 431:
        return {"headers-too-large", "the request line and headers are too large"};
    case 503:
        return {"busy", "the gateway is busy"};
    default:
        return {"http-" + std::to_string(status), "the request could not be handled"};
    }
}

void forgetRequest() {
    requestSummary.clear();
    requestScenario.reset();
    replyScenario.clear();
}

// Only a download can be long enough for compression to pay. The other answers are short and
// mostly what the request sent, and compressing such text is what lets a BREACH-style attacker
// guess the rest of a page; httplib compresses whatever the client accepts.
void answerUncompressed(const httplib::Request& request) {
    // The request is httplib's own non-const object, handed to handlers as const.
    const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
}

std::string orDash(std::string_view text, size_t limit) {
    return text.empty() ? std::string("-") : printableForLog(text, limit);
}

} // namespace

SimServer::SimServer(Gateway& gateway, const ServerIdentity& identity, LogSink log,
                     const ServerLimits& limits, const ScenarioSettings& scenarios)
    : gateway_(gateway), log_(std::move(log)), planner_(scenarios),
      server_(identity.certificate.get(), identity.key.get(), identity.chain, limits) {
    server_.set_payload_max_length(maxBodyBytes);
    // httplib's default also sets SO_REUSEPORT, which would let a second simulator share a busy
    // port and split the requests between two queues; a busy port must fail instead.
    server_.set_socket_options([](socket_t sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    route();
}

int SimServer::bind(const std::string& address, int port) {
    if (!server_.is_valid()) {
        return -1;
    }
    const int bound =
        port == 0 ? server_.bind_to_any_port(address) : (server_.bind_to_port(address, port) ? port : -1);
    if (bound > 0) {
        server_.widenListenQueue();
    }
    return bound;
}

bool SimServer::run() {
    runEntered_ = true;
    const bool served = !stopRequested_ && server_.listen_after_bind();
    runExited_ = true;
    return served || stopRequested_;
}

void SimServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopRequested_ = true;
    }
    stopWake_.notify_all();
    // Between run()'s start and httplib's accept loop, httplib's stop() would miss the loop.
    while (runEntered_ && !runExited_ && !server_.is_running()) {
        std::this_thread::yield();
    }
    server_.shutDown();
}

httplib::Server::HandlerResponse SimServer::admit(const httplib::Request& request,
                                                  httplib::Response& response) {
    using httplib::Server;
    if (const Route* route = findRoute(request.path);
        route == nullptr || route->place != FaultPlace::Sender) {
        answerUncompressed(request);
    }
    Connection& connection = GuardedServer::current();
    const RequestHead head = readRequestHead(connection.head());
    if (!head.problem.empty()) {
        refuse(response, 400, "bad-request", head.problem);
        connection.closeAfterAnswer(request);
        return Server::HandlerResponse::Handled;
    }
    const Framing framing = framingOf(head);
    Scenario asked;
    std::string scenarioProblem;
    const bool scenarioRead = askedScenario(head, asked, scenarioProblem);
    if (!scenarioRead) {
        asked = {};
    }
    // Every answer waits, a refusal too: the longer of the switches' delay and the one asked for.
    requestScenario = Scenario{};
    requestScenario->delay = std::max(planner_.drawDelay(), asked.delay);
    // Whatever is refused here leaves its body unread, so the connection ends with the answer.
    const auto refused = [&](int status, const std::string& code, const std::string& text) {
        refuse(response, status, code, text);
        if (framing.hasBody) {
            connection.closeAfterAnswer(request);
        }
        return Server::HandlerResponse::Handled;
    };
    if (!framing.problem.empty()) {
        return refused(400, "bad-request", framing.problem);
    }
    const Route* route = findRoute(request.path);
    if (route == nullptr) {
        return refused(404, "not-found", notFoundText);
    }
    if (!allows(*route, request.method)) {
        response.set_header("Allow", std::string(route->allow));
        return refused(405, "method-not-allowed",
                       std::string(route->path) + " takes " + std::string(route->allow));
    }
    if (framing.hasBody && !route->takesBody) {
        return refused(413, "body-too-large", std::string(route->path) + " takes no request body");
    }
    if (route->takesBody && !framing.hasBody && !framing.length) {
        // Without a length the body would be read as the next request; the client meant a body.
        refuse(response, 411, "length-required",
               std::string(route->path) +
                   " takes a body with a Content-Length or Transfer-Encoding: chunked");
        connection.closeAfterAnswer(request);
        return Server::HandlerResponse::Handled;
    }
    if (framing.length && *framing.length > maxBodyBytes) {
        return refused(413, "body-too-large", tooLargeText());
    }
    if (framing.hasBody && !framing.length) {
        connection.expectChunkedBody();
    }
    if (!scenarioRead) {
        return refused(400, "bad-scenario", scenarioProblem);
    }
    requestScenario = combined(planner_.draw(route->takesBody), asked);
    requestScenario->faults =
        request.method == "HEAD" ? Faults{} : faultsAt(requestScenario->faults, route->place);
    if (has(requestScenario->faults, Fault::Slow)) {
        requestScenario->delay = std::max(requestScenario->delay, planner_.settings().slowDelay);
    }
    if (request.method == "HEAD") {
        if (refusedOnPurpose(response)) {
            return Server::HandlerResponse::Handled;
        }
        // The headers a GET would get, without handing out or confirming anything. The length
        // is not known without doing so, and a HEAD answer must not name a wrong one.
        response.status = 200;
        response.set_chunked_content_provider(xmlContentType,
                                              [](size_t, httplib::DataSink&) { return false; });
        requestSummary = "headers only, nothing done";
        return Server::HandlerResponse::Handled;
    }
    return Server::HandlerResponse::Unhandled;
}

bool SimServer::askedScenario(const RequestHead& head, Scenario& asked, std::string& problem) const {
    if (!planner_.settings().obeyHeader) {
        return true; // a plain simulator never obeys a client
    }
    for (const std::string_view value : head.values("X-Sim-Scenario")) {
        const std::optional<Scenario> one = parseScenarioHeader(value, problem);
        if (!one) {
            return false;
        }
        asked = combined(asked, *one);
    }
    return true;
}

bool SimServer::refusedOnPurpose(httplib::Response& response) const {
    if (!requestScenario) {
        return false;
    }
    if (requestScenario->refuse) {
        // The refusal is what shapes this answer; a fault asked for beside it has nothing to bend.
        requestScenario->faults.reset();
        refuse(response, 503, "refused",
               "the gateway refused the request for now; send it again later (a refusal the simulator "
               "plays on purpose)");
        return true;
    }
    if (has(requestScenario->faults, Fault::Status500)) {
        // Nothing is done, so only what bends any answer still shapes this one.
        requestScenario->faults = anyAnswerFaults(requestScenario->faults);
        answer(response, Reply{500,
                               errorReply("internal-error", "the gateway failed inside (an error the "
                                                            "simulator plays on purpose)"),
                               "failed internal-error",
                               {}});
        return true;
    }
    return false;
}

// Runs as each answer is about to be written, whoever made it.
void SimServer::shapeAnswer(httplib::Response& response) {
    response.set_header("Date", httpDate());
    if (response.has_header("Content-Encoding")) {
        // A cache must not hand the compressed answer to a client that did not ask for it.
        response.set_header("Vary", "Accept-Encoding");
    }
    if (!requestScenario) {
        requestScenario = Scenario{};
        requestScenario->delay = planner_.drawDelay();
    }
    Connection& connection = GuardedServer::current();
    if (requestScenario->drop) {
        // At once: with no answer there is nothing to delay, and the log line says what was done.
        requestScenario = Scenario{};
        requestScenario->drop = true;
        connection.dropWithoutAnswer();
        return;
    }
    const Scenario scenario = *requestScenario;
    if (scenario.slowBodyBytesPerSecond > 0 && !response.body.empty()) {
        // The slow body is written from this thread, so its delay is waited here too.
        if (scenario.delay.count() > 0 && !pause(scenario.delay)) {
            return;
        }
        writeSlowly(response, scenario.slowBodyBytesPerSecond);
        return;
    }
    if (scenario.delay.count() > 0) {
        connection.deferAnswer(scenario.delay);
    }
}

void SimServer::writeSlowly(httplib::Response& response, size_t bytesPerSecond) {
    // Written by a provider in pieces of a tenth of a second each; the length stays as announced.
    auto body = std::make_shared<const std::string>(std::move(response.body));
    response.body.clear();
    response.content_length_ = body->size();
    const size_t piece = std::max<size_t>(1, bytesPerSecond / 10);
    response.content_provider_ = [this, body, piece, bytesPerSecond](size_t offset, size_t length,
                                                                     httplib::DataSink& sink) {
        const size_t now = std::min(piece, length);
        return pause(std::chrono::milliseconds(1000 * now / bytesPerSecond)) &&
               sink.write(body->data() + offset, now);
    };
}

bool SimServer::pause(std::chrono::milliseconds time) {
    std::unique_lock lock(stopMutex_);
    return !stopWake_.wait_for(lock, time, [this] { return stopRequested_.load(); });
}

void SimServer::route() {
    server_.setRequestGate([this](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response);
    });
    // The body is read here rather than by httplib, which does not bound chunked bodies.
    server_.Post("/premiumsms/receiver", [this](const httplib::Request& request, httplib::Response& response,
                                                const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        const bool complete = reader([&](const char* data, size_t length) {
            tooLarge = length > maxBodyBytes - body.size();
            if (!tooLarge) {
                body.append(data, length);
            }
            return !tooLarge;
        });
        if (!complete) {
            // The rest of the body stays unread, and no fault has anything to bend.
            GuardedServer::current().closeAfterAnswer(request);
            requestScenario->faults.reset();
            response.status = tooLarge ? 413 : 400;
            return;
        }
        if (!refusedOnPurpose(response)) {
            answer(response, gateway_.receive(body, requestFaults()));
        }
    });
    server_.Get("/premiumsms/sender", [this](const httplib::Request& request, httplib::Response& response) {
        if (!refusedOnPurpose(response)) {
            answer(response, gateway_.send(request.get_param_value("session"), requestFaults()));
        }
    });
    server_.Get("/premiumsms/confirm", [this](const httplib::Request& request, httplib::Response& response) {
        if (!refusedOnPurpose(response)) {
            answer(response, gateway_.confirm(request.get_param_value("session"), requestFaults()));
        }
    });
    server_.set_post_routing_handler(
        [this](const httplib::Request&, httplib::Response& response) { shapeAnswer(response); });
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            Connection& connection = GuardedServer::current();
            // Refused by httplib before the request was parsed: nothing after it can be trusted.
            if (!connection.headersRead()) {
                connection.closeAfterAnswer(request);
            }
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            // httplib calls a request that timed out or grew too large unreadable (400); say which.
            if (connection.problemStatus() != 0) {
                response.status = connection.problemStatus();
            }
            auto [code, text] = describeError(response.status);
            if (connection.problemStatus() != 0) {
                text = connection.problem();
            } else if (const RequestHead head = readRequestHead(connection.head());
                       response.status == 400 && !head.problem.empty()) {
                text = head.problem;
            }
            response.set_content(errorReply(code, text), xmlContentType);
            requestSummary = rejectionSummary(code, text);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_.setAnswerLogger([this](const httplib::Request& request, const httplib::Response& response,
                                   Connection& connection) { logRequest(request, response, connection); });
    server_.setDropLogger([this](const Connection& connection) { logDrop(connection); });
}

void SimServer::logRequest(const httplib::Request& request, const httplib::Response& response,
                           Connection& connection) {
    // A request httplib could not parse has no address or method of its own.
    std::string line = utcTimestamp();
    line.append(1, ' ').append(
        orDash(request.remote_addr.empty() ? connection.peer() : request.remote_addr, 64));
    line.append(1, ' ').append(
        orDash(request.method.empty() ? connection.methodAsSent() : request.method, 16));
    line.append(1, ' ').append(orDash(request.path, 80));
    if (request.has_param("session")) {
        line.append(" session=").append(printableForLog(request.get_param_value("session"), 64));
    }
    if (connection.dropped()) {
        line.append(" - dropped: closed without an answer");
    } else {
        line.append(1, ' ').append(std::to_string(response.status));
        if (!requestSummary.empty()) {
            line.append(1, ' ').append(requestSummary);
        }
    }
    std::string scenario = requestScenario ? requestScenario->describe() : std::string();
    if (!replyScenario.empty()) {
        scenario.append(scenario.empty() ? "" : ",").append(replyScenario);
    }
    if (!scenario.empty()) {
        line.append(" scenario=").append(scenario);
    }
    if (const std::string faults = describeFaults(requestFaults()); !faults.empty()) {
        line.append(" fault=").append(faults);
    }
    forgetRequest();
    // A delayed answer is logged when it goes out.
    connection.whenAnswered([this, line = std::move(line)] { writeLog(line); });
}

void SimServer::logDrop(const Connection& connection) {
    std::string line = utcTimestamp();
    line.append(1, ' ').append(orDash(connection.peer(), 64));
    line.append(1, ' ').append(orDash(connection.methodAsSent(), 16));
    line.append(" - - dropped: ")
        .append(connection.problemStatus() != 0 ? connection.problem()
                                                : "the client closed the connection within the request");
    forgetRequest();
    writeLog(line);
}

void SimServer::writeLog(const std::string& line) {
    if (log_) {
        log_(line);
    }
}

} // namespace gatewaysim
