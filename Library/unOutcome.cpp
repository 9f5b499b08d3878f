#include "Library/unOutcome.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "Library/unHTTPClient.h"
#include "Library/unStrings.h"
#include "Platform/textblanks.h"
#include "Platform/textcase.h"

namespace {

constexpr std::string_view Dot = " \xC2\xB7 "; // " · " in UTF-8, the locale's encoding here

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

struct TStatusLine {
    int code = 0;
    std::string reason;
};

// With no line break in the block, find_first_of gives npos and the whole block is the line; an
// empty block gives an empty line.
std::string_view firstLine(std::string_view block) {
    return block.substr(0, block.find_first_of("\r\n"));
}

// "HTTP/1.1 200 OK": the code and the reason phrase (which may be missing).
std::optional<TStatusLine> statusLine(std::string_view block) {
    const std::string_view line = firstLine(block);
    // An empty header block fails here too, which is how describeOutcome learns that no answer
    // came.
    if (!line.starts_with("HTTP/"))
        return std::nullopt;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = line.substr(space + 1);
    TStatusLine status;
    // from_chars skips no leading blanks, so a second space before the code makes the line
    // unreadable. It stops at the first non-digit: for "200 OK", code is 200 and end points at "
    // OK", from which the reason is cut.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status.code);
    if (error != std::errc() || status.code < 100 || status.code > 999)
        return std::nullopt;
    status.reason = std::string(trimmedBlanks(rest.substr(static_cast<size_t>(end - rest.data()))));
    return status;
}

// The Content-Length of a header block, when it has a usable one.
std::optional<uint64_t> contentLength(std::string_view block) {
    constexpr std::string_view name = "Content-Length:";
    while (!block.empty()) {
        const std::string_view line = firstLine(block);
        // The first Content-Length line decides: a usable value is returned, an unusable one ends
        // the search with nullopt, and later lines are not consulted.
        if (startsWithIgnoreCase(line, name)) {
            const std::string_view value = trimmedBlanks(line.substr(name.size()));
            uint64_t length = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The number must fill the whole value. "12x", "-5", an empty value and one too large
            // for 64 bits all count as no length, so answered() then has no size to compare with.
            if (error == std::errc() && end == value.data() + value.size())
                return length;
            return std::nullopt;
        }
        // firstLine stops at the CR of a CR LF pair while this step passes the LF, so the next
        // round starts on a fresh line. A last line without LF leaves an empty view, which ends
        // the loop.
        const size_t next = block.find('\n');
        block = next == std::string_view::npos ? std::string_view() : block.substr(next + 1);
    }
    return std::nullopt;
}

// Rounds half up to one decimal in integer arithmetic: 1536 with unit 1024 gives (15360 + 512) /
// 1024 = 15, printed as "1.5". Multiplying by ten before dividing is what keeps the decimal.
std::string tenths(uint64_t value, uint64_t unit) {
    const uint64_t scaled = (value * 10 + unit / 2) / unit;
    return std::to_string(scaled / 10) + "." + std::to_string(scaled % 10);
}

// 1xx codes fall through to Neutral. Failure has no upper bound of its own, but statusLine lets
// nothing above 999 through.
TOutcomeTone toneOf(int code) {
    if (code >= 200 && code < 300)
        return TOutcomeTone::Success;
    if (code >= 300 && code < 400)
        return TOutcomeTone::Redirect;
    if (code >= 400)
        return TOutcomeTone::Failure;
    return TOutcomeTone::Neutral;
}

// Empty parts are dropped together with their separator, so callers can pass a part that may be
// missing without testing it first.
std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        if (!text.empty())
            text += Dot;
        text += part;
    }
    return text;
}

std::string millisecondsText(int64_t ms) {
    return std::to_string(ms) + " ms";
}

std::string codeText(int32_t code, const std::string& text) {
    return text.empty() ? std::to_string(code) : std::to_string(code) + " " + text;
}

// Handles an exchange that got a status line, though its body may still have ended early. Only a
// complete body takes its tone from the status code; a cut or failed one is a Failure even after
// 200.
TOutcome answered(const TExchangeFacts& facts, const TStatusLine& status) {
    const std::string head = status.reason.empty() ? std::to_string(status.code)
                                                   : std::to_string(status.code) + " " + status.reason;
    const std::string time = millisecondsText(facts.elapsedMs);
    const std::optional<uint64_t> expected = contentLength(facts.responseHeaders);
    // Without a Content-Length a short body cannot be noticed here, and only the recorded error
    // code can show the failure. With a length of 2048 and 1024 bytes read, cut is true and the
    // size reads "1.0 KiB of 2.0 KiB".
    const bool cut = expected && facts.bodyBytes < *expected;
    // A response without Content-Length leaves 12150 recorded; any other code came from the body.
    const bool readFailed = facts.errorcode != 0 && facts.errorcode != ERROR_HTTP_HEADER_NOT_FOUND;
    if (!cut && !readFailed)
        return {joined({head, time, byteSizeText(facts.bodyBytes)}), toneOf(status.code)};

    const std::string size = expected ? byteSizeText(facts.bodyBytes) + " of " + byteSizeText(*expected)
                                      : byteSizeText(facts.bodyBytes) + " received";
    // Tested after the completeness check, so a cancel that came too late to cut anything, and
    // left no error, still reads as a normal answer. A cancel shows no error code.
    if (facts.cancelled || facts.errorcode == ERROR_INTERNET_OPERATION_CANCELLED)
        return {joined({head, time, size, "Cancelled before the end of the body."}), TOutcomeTone::Failure};
    // A body can be cut with no error recorded; the code is then empty and joined() leaves it out.
    const std::string code = readFailed ? codeText(facts.errorcode, facts.errormessage) : std::string();
    const std::string sentence =
        facts.errorcode == ERROR_INTERNET_TIMEOUT
            ? "The body stopped: nothing more came within the timeout (" +
                  std::to_string(facts.timeoutSeconds) + " s); check the server's log."
            : "The connection broke before the end of the body: check the server's log.";
    return {joined({head, time, size, code, sentence}), TOutcomeTone::Failure};
}

TOutcome failed(const TExchangeFacts& facts) {
    int32_t code = facts.errorcode;
    std::string text = facts.errormessage;
    // A cancel that ended the request before anything was recorded is still a cancel.
    if (code == 0 && facts.cancelled) {
        code = ERROR_INTERNET_OPERATION_CANCELLED;
        text = internetError(static_cast<uint16_t>(code));
    }
    const std::string time = millisecondsText(facts.elapsedMs);
    if (code == 0)
        return {joined({"No answer", time,
                        "The request could not be set up: check the address; the status line says more."}),
                TOutcomeTone::Failure};
    std::string sentence = failureSentence(code, facts.host, facts.port, facts.timeoutSeconds);
    if (facts.serverSpeaksHttps)
        sentence = "The server at " + facts.host + ":" + facts.port + " speaks HTTPS: ask it with https://.";
    else if (!facts.proxyRefusal.empty())
        sentence = "Nothing was sent to the server: " + facts.proxyRefusal + ".";
    return {joined({codeText(code, text), time, sentence}), TOutcomeTone::Failure};
}

// The caller must have checked that the report starts with "Downloaded ", since the prefix is
// skipped unseen. Parsing stops at the blank after the digits, so the example gives "101.1 KiB";
// without digits the result is empty and text() leaves the amount out.
std::string bytesSoFar(const std::string& report) {
    // "Downloaded 103525 bytes (52%)"
    constexpr std::string_view prefix = "Downloaded ";
    uint64_t bytes = 0;
    const char* first = report.data() + prefix.size();
    const auto [end, error] = std::from_chars(first, report.data() + report.size(), bytes);
    return error == std::errc() && end != first ? byteSizeText(bytes) : std::string();
}

// A negative time is shown as zero; cast to unsigned as it is, it would become an enormous number.
// 1249 ms gives "1.2 s" and 1250 ms "1.3 s".
std::string secondsText(int64_t ms) {
    return tenths(static_cast<uint64_t>(ms < 0 ? 0 : ms), 1000) + " s";
}

} // namespace

std::string byteSizeText(uint64_t bytes) {
    if (bytes < KiB)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // A size that rounds up to 1024.0 KiB reads better as 1.0 MiB.
    if (bytes * 10 + KiB / 2 < 10 * MiB)
        return tenths(bytes, KiB) + " KiB";
    return tenths(bytes, MiB) + " MiB";
}

// Codes without a case of their own get the general sentence, so the result is never empty. The
// timeout is used only in the sentence for ERROR_INTERNET_TIMEOUT.
std::string failureSentence(int32_t code, const std::string& host, const std::string& port,
                            int32_t timeoutSeconds) {
    const std::string server = host + ":" + port;
    switch (code) {
    case ERROR_INTERNET_OPERATION_CANCELLED:
        return "Cancelled. The request is not sent again (the server may already have it).";
    case ERROR_INTERNET_CANNOT_CONNECT:
        return "Nothing listens on " + server +
               ": check the host and the port, and that the server is running.";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return "The name " + host + " does not resolve: check the host name in the address.";
    case ERROR_INTERNET_TIMEOUT:
        return "No answer within the timeout (" + std::to_string(timeoutSeconds) + " s): check that " +
               server + " is the right server and that it is not stuck.";
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
        return "The connection broke before the answer was complete: check the server's log.";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
        return "The answer was not HTTP: is " + server + " an https server asked with http://?";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
        return "The secure connection could not be set up: is " + server +
               " a plain http server asked with https://?";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        return "The server's certificate was refused: it was issued for another name. Check the host name.";
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        return "The server's certificate was refused: it has expired or is not yet valid.";
    case ERROR_INTERNET_INVALID_CA:
        return "The server's certificate was refused: its issuer is not trusted.";
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
        return "The server asks for a client certificate and took none: choose one that it accepts.";
    case ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP:
        return "The chosen client certificate could not be loaded (the status line says why): check the file "
               "and its passphrase.";
    case ERROR_INTERNET_INVALID_URL:
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
        return "The address is not one that can be requested: check that it starts with http:// or https://.";
    case ERROR_HTTP_REDIRECT_FAILED:
        return "The server sent the request on to other addresses too often: check the address.";
    default:
        return "The request failed: check the address and the server.";
    }
}

TExchangeFacts exchangeFacts(const TvtHTTPClient& client, const std::string& url, uint64_t bodyBytes,
                             int64_t elapsedMs, bool cancelled) {
    TExchangeFacts facts;
    facts.responseHeaders = client.AResponseHeaders.text();
    facts.bodyBytes = bodyBytes;
    facts.elapsedMs = elapsedMs;
    facts.errorcode = client.errorcode;
    facts.errormessage = client.errormessage;
    facts.cancelled = cancelled;
    std::string data;
    vtUrlSplitter(url, facts.host, facts.port, data);
    facts.timeoutSeconds = client.downloadTimeOut;
    facts.serverSpeaksHttps = client.serverSpeaksHttps;
    facts.proxyRefusal = client.proxyRefusal;
    return facts;
}

TOutcome stoppedOutcome(const std::string& message, const std::string& url) {
    // The error box has the conversion's words; the line says which part of the address they mean.
    const TUrlParts parts = splitUrl(url);
    if (!parts.port.empty() && message == "'" + parts.port + "' is not a valid integer value")
        return {"The port in the address, '" + parts.port +
                    "', is no number: write it in digits after the host (as in :8443), or leave it out for "
                    "the scheme's own port. Nothing was sent.",
                TOutcomeTone::Failure};
    return {"Stopped by an error: " + message, TOutcomeTone::Failure};
}

TOutcome describeOutcome(const TExchangeFacts& facts) {
    // The status line decides, not the error code: an exchange that has both goes to answered(),
    // which weighs the error against the body.
    if (const std::optional<TStatusLine> status = statusLine(facts.responseHeaders))
        return answered(facts, *status);
    return failed(facts);
}

void TRequestWait::report(const std::string& info) {
    constexpr std::string_view connecting = "Connecting to ";
    constexpr std::string_view onPort = " on port ";
    if (info.starts_with(connecting)) {
        const std::string_view rest = std::string_view(info).substr(connecting.size());
        const size_t at = rest.rfind(onPort);
        server_ = at == std::string_view::npos
                      ? std::string(rest)
                      : std::string(rest.substr(0, at)) + ":" + std::string(rest.substr(at + onPort.size()));
        // A new connection also leaves AnswerAgain, so the earlier error is no longer mentioned.
        // Report texts that match no prefix leave the stage unchanged.
        stage_ = Stage::Answer;
    } else if (info.starts_with("Download error: ")) {
        // The client may offer the failure to the error dialog and send once more.
        lastError_ = info.substr(std::string_view("Download error: ").size());
        stage_ = Stage::AnswerAgain;
    } else if (info.starts_with("Opened: ")) {
        stage_ = Stage::Body;
    } else if (info.starts_with("Downloaded ")) {
        received_ = bytesSoFar(info);
        stage_ = Stage::Body;
    }
}

// Changes nothing in the object, so it can be called repeatedly with a growing time between two
// reports.
std::string TRequestWait::text(int64_t elapsedMs) const {
    std::string what;
    switch (stage_) {
    case Stage::Starting:
        what = "Starting the request";
        break;
    case Stage::Answer:
        what = "Waiting for " + server_ + " to answer";
        break;
    case Stage::AnswerAgain:
        what = "Waiting for " + server_ + " to answer, after " + lastError_;
        break;
    case Stage::Body:
        what = received_.empty() ? "Receiving the body from " + server_
                                 : "Receiving the body from " + server_ + ": " + received_ + " so far";
        break;
    }
    return joined({what, secondsText(elapsedMs)});
}
