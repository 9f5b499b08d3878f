#include "SimServer.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/socket.h>

#include "LogText.h"
#include "ReplyXml.h"

namespace gatewaysim {

namespace {

constexpr const char* xmlContentType = "text/xml; charset=utf-8";
constexpr size_t drainLimitBytes = 16 * maxBodyBytes;

// The handler's one-line summary, handed to the logger, which httplib calls on the same thread
// right after the response is written.
thread_local std::string requestSummary;

void answer(httplib::Response& response, Reply reply) {
    response.status = reply.status;
    response.set_content(std::move(reply.body), xmlContentType);
    requestSummary = std::move(reply.summary);
}

std::pair<std::string, std::string> describeError(int status) {
    switch (status) {
    case 400:
        return {"bad-request", "the request or its body could not be read as HTTP"};
    case 404:
        return {"not-found",
                "no such address; the gateway answers /premiumsms/receiver, /premiumsms/sender and "
                "/premiumsms/confirm"};
    case 405:
        return {"method-not-allowed", "receiver takes POST; sender and confirm take GET"};
    case 413:
        return {"body-too-large",
                "the request body is larger than " + std::to_string(maxBodyBytes) + " bytes"};
    default:
        return {"http-" + std::to_string(status), "the request could not be handled"};
    }
}

} // namespace

SimServer::SimServer(Gateway& gateway, const ServerIdentity& identity, LogSink log)
    : gateway_(gateway), log_(std::move(log)), server_(identity.certificate.get(), identity.key.get()) {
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
    if (port == 0) {
        return server_.bind_to_any_port(address);
    }
    return server_.bind_to_port(address, port) ? port : -1;
}

bool SimServer::run() {
    runEntered_ = true;
    const bool served = !stopRequested_ && server_.listen_after_bind();
    runExited_ = true;
    return served || stopRequested_;
}

void SimServer::stop() {
    stopRequested_ = true;
    // Between run()'s start and httplib's accept loop, httplib's stop() would miss the loop.
    while (runEntered_ && !runExited_ && !server_.is_running()) {
        std::this_thread::yield();
    }
    server_.stop();
}

void SimServer::route() {
    // The body is read here rather than by httplib, which does not bound chunked bodies.
    server_.Post("/premiumsms/receiver", [this](const httplib::Request& request, httplib::Response& response,
                                                const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        size_t discarded = 0;
        const bool complete = reader([&](const char* data, size_t length) {
            if (!tooLarge && length <= maxBodyBytes - body.size()) {
                body.append(data, length);
                return true;
            }
            // Read on without keeping, for a while, so the client sees the answer instead of a reset.
            tooLarge = true;
            body.clear();
            discarded += length;
            return discarded <= drainLimitBytes;
        });
        if (!complete || tooLarge) {
            // httplib refuses a declared length over the limit without reading anything.
            const bool declaredTooLarge =
                std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) > maxBodyBytes;
            response.status = tooLarge || declaredTooLarge ? 413 : 400;
            response.set_header("Connection", "close");
            return;
        }
        answer(response, gateway_.receive(body));
    });
    server_.Get("/premiumsms/sender", [this](const httplib::Request& request, httplib::Response& response) {
        answer(response, gateway_.send(request.get_param_value("session")));
    });
    server_.Get("/premiumsms/confirm", [this](const httplib::Request& request, httplib::Response& response) {
        answer(response, gateway_.confirm(request.get_param_value("session")));
    });
    // The receiver only takes POST, the other two only GET.
    const auto wrongMethod = [](const httplib::Request&, httplib::Response& response) {
        response.status = 405;
    };
    server_.Get("/premiumsms/receiver", wrongMethod);
    server_.Post("/premiumsms/(sender|confirm)", wrongMethod);
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const auto [code, text] = describeError(response.status);
            response.set_content(errorReply(code, text), xmlContentType);
            requestSummary = "rejected " + code;
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        logRequest(request, response);
    });
}

void SimServer::logRequest(const httplib::Request& request, const httplib::Response& response) {
    std::string line = utcTimestamp();
    line.append(1, ' ').append(printableForLog(request.remote_addr));
    line.append(1, ' ').append(printableForLog(request.method, 16));
    line.append(1, ' ').append(printableForLog(request.path, 80));
    if (request.has_param("session")) {
        line.append(" session=").append(printableForLog(request.get_param_value("session"), 64));
    }
    line.append(1, ' ').append(std::to_string(response.status));
    if (!requestSummary.empty()) {
        line.append(1, ' ').append(requestSummary);
    }
    requestSummary.clear();
    if (log_) {
        std::lock_guard lock(logMutex_);
        log_(line);
    }
}

} // namespace gatewaysim
