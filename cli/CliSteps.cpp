#include "CliSteps.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "CliHistory.h"
#include "Library/unCurlCommand.h"
#include "Library/unErrors.h"
#include "Library/unHTTPClient.h"
#include "Library/unHistory.h"
#include "Library/unLines.h"
#include "Library/unLog.h"
#include "Library/unProfiles.h"
#include "Library/unStrings.h"

namespace {

constexpr size_t answerLimit = 200;

std::string collapsedSpace(const std::string& text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    if (out.size() > answerLimit)
        out = cutBetweenCharacters(out, answerLimit) + "...";
    return out;
}

// The value of attribute `name` in the start tag `tag` (the text between '<' and '>').
std::string attributeOf(const std::string& tag, const std::string& name) {
    for (size_t at = tag.find(name + "="); at != std::string::npos; at = tag.find(name + "=", at + 1)) {
        if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1])))
            continue;
        const size_t quoteAt = at + name.size() + 1;
        if (quoteAt >= tag.size() || (tag[quoteAt] != '"' && tag[quoteAt] != '\''))
            continue;
        const size_t end = tag.find(tag[quoteAt], quoteAt + 1);
        if (end == std::string::npos)
            return {};
        return tag.substr(quoteAt + 1, end - quoteAt - 1);
    }
    return {};
}

void log(const TGatewaySettings& settings, const std::string& title, const std::string& text) {
    if (settings.logFile)
        appendLogRecord(*settings.logFile, title, text, LogLockWait);
}

// Stops every request still open once the time is up, so that a server that trickles bytes or
// interim answers cannot hold a step beyond --max-time; the client then records a cancellation.
class TRequestDeadline final {
public:
    explicit TRequestDeadline(std::chrono::seconds limit) : End(std::chrono::steady_clock::now() + limit) {
        Previous = SetInternetWaitHook([this] { check(); });
    }
    ~TRequestDeadline() { SetInternetWaitHook(std::move(Previous)); }
    TRequestDeadline(const TRequestDeadline&) = delete;
    TRequestDeadline& operator=(const TRequestDeadline&) = delete;

    [[nodiscard]] bool passed() const { return Passed; }

private:
    void check() {
        if (Passed || std::chrono::steady_clock::now() < End)
            return;
        Passed = true;
        InternetCancelPendingRequests();
    }

    std::chrono::steady_clock::time_point End;
    InternetWaitHook Previous;
    bool Passed = false;
};

// What a request left besides its body: the report texts a verdict needs.
struct TExchangeTrace {
    std::string lastError;     // the last "Download error: " text, without that prefix
    std::string contentLength; // as announced, when it was
};

// The records a step writes to the activity log once it has been reported.
struct TExchangeRecords {
    std::string request;
    std::string response;
    bool written = true; // none are after an error that stops the step, as in the window
};

// A Content-Length header missing is recorded by the client too, but the body is read in full.
bool recordedFailure(const TvtHTTPClient& client) {
    return client.errorcode != 0 && client.errorcode != static_cast<int32_t>(ERROR_HTTP_HEADER_NOT_FOUND);
}

std::string reportedErrorOf(const TvtHTTPClient& client, const TExchangeTrace& trace) {
    if (!trace.lastError.empty())
        return trace.lastError;
    if (client.errorcode != 0)
        return std::to_string(client.errorcode) + " (" + client.errormessage + ")";
    return client.errormessage;
}

std::string errorTextOf(const TvtHTTPClient& client, const TExchangeTrace& trace) {
    const std::string reported = reportedErrorOf(client, trace);
    return client.proxyRefusal.empty() ? reported : reported + ": " + client.proxyRefusal;
}

std::string certificateHint(const TStepResult& result, const TGatewaySettings& settings) {
    for (const char* code : {"12037 ", "12038 ", "12045 "})
        if (result.errorText.starts_with(code))
            return settings.pinnedCertificates.empty()
                       ? "; --ca-file PEM or --pin-sha256 HEX trusts the gateway's certificate"
                       : "; the gateway's certificate is not the pinned one";
    return {};
}

// Why an answer whose header block arrived is still not complete, in plain words.
std::string brokenAnswerReason(const TStepResult& result, const TExchangeTrace& trace,
                               const TGatewaySettings& settings, bool deadlinePassed) {
    std::string received = std::to_string(result.bytes);
    if (!trace.contentLength.empty())
        received += " of " + trace.contentLength;
    received += " body bytes";
    if (deadlinePassed)
        return "stopped at --max-time " + std::to_string(settings.maxTimeSeconds) + " s after " + received +
               ": " + result.errorText;
    return "the answer broke off after " + received + ": " + result.errorText;
}

std::string noAnswerReason(const TStepResult& result, const TGatewaySettings& settings, bool deadlinePassed) {
    const std::string what = result.errorText.empty() ? "no answer" : result.errorText;
    if (deadlinePassed)
        return "stopped at --max-time " + std::to_string(settings.maxTimeSeconds) + " s: " + what;
    return what + certificateHint(result, settings);
}

void takeStatusLine(TStepResult& result, const TvtHTTPClient& client) {
    result.statusLine = client.AResponseHeaders[0];
    const size_t codeAt = result.statusLine.find(' ');
    if (codeAt != std::string::npos)
        result.status = std::atoi(result.statusLine.c_str() + codeAt + 1);
}

// The step of an answer whose Content-Length is no number: its header block came, its body
// was not read. `why` is the conversion's words.
TStepResult lengthNoNumber(TStepResult result, const TvtHTTPClient& client, const std::string& why) {
    result.outcome = TOutcome::Failed;
    result.errorText = why;
    if (client.AResponseHeaders.count() == 0) {
        result.reason = why;
        return result;
    }
    takeStatusLine(result, client);
    result.reason = "the gateway answered with a Content-Length that is no number: " + why;
    return result;
}

// One request as the window's console sends it, to `url` (which `result` shows masked): timed
// and judged; its log records come back to be written once the step has been reported.
TStepResult exchange(const TGatewaySettings& settings, TStepResult result, const std::string& url,
                     const std::string& body, TExchangeRecords& records, std::string* answerOut,
                     TSuiteExchangeDetail* detail = nullptr) {
    TvtHTTPClient client;
    TExchangeTrace trace;
    THistoryClock clock;
    client.onReport = [&trace, &clock](const std::string& info) {
        clock.report(info);
        if (info.starts_with("Download error: "))
            trace.lastError = info.substr(16);
        else if (info.starts_with("Content-Length: "))
            trace.contentLength = info.substr(16);
    };
    client.popforcert = false; // no dialog: what cannot be verified fails
    client.useragent.clear();
    // A suite's request may name its own content type.
    client.contentType =
        detail != nullptr && !detail->contentType.empty() ? detail->contentType : std::string("text/xml");
    client.headers.setText(settings.headers);
    client.pinnedCertificates = settings.pinnedCertificates;
    client.downloadTimeOut = settings.timeoutSeconds;
    // A redirect must not carry the message to production when the send itself could not go there.
    std::optional<std::string> redirectedToProduction;
    if (!settings.mayPostToProduction)
        client.mayRedirectPost = [&redirectedToProduction](const std::string& next) {
            redirectedToProduction = productionProfileFor(next);
            return !redirectedToProduction;
        };

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    std::string answer;
    bool deadlinePassed = false;
    std::string unreadableLength;
    try {
        const TRequestDeadline deadline{std::chrono::seconds(settings.maxTimeSeconds)};
        answer = result.method == "POST" ? client.postData(url, body)
                 : result.method == "GET" || result.method.empty()
                     ? client.getData(url)
                     : client.sendData(result.method, url, body);
        deadlinePassed = deadline.passed();
    } catch (const EConvertError& error) {
        // An answer whose Content-Length is no number: the window shows the conversion's words
        // in its error box and logs no exchange; here they end the step. Its request went out
        // and its header block came, so both are kept in the history.
        unreadableLength = error.what();
    }
    result.milliseconds = elapsed();
    keepInHistory(client,
                  {.action = "cli " + result.step,
                   .method = result.method,
                   .url = url,
                   .extraHeaders = settings.headers,
                   .requestBody = body,
                   .responseBody = answer,
                   .messageId = result.messageId,
                   .sessionId = result.sessionId,
                   .cancelled = false,
                   .failure = unreadableLength,
                   .suite = detail != nullptr ? detail->suite : std::string(),
                   .suiteRow = detail != nullptr ? detail->row : std::string(),
                   .suiteStep = detail != nullptr ? detail->step : std::string()},
                  clock);
    if (settings.curlCommands) {
        // The window copies the same command; here it goes to a terminal or a CI log, so the
        // authentication value and Authorization lines are masked as the history masks them.
        const bool post = result.method == "POST";
        TSentRequest sent = sentRequestOf(
            client, result.url, post ? std::optional<std::string>(maskAuthValues(body)) : std::nullopt);
        sent.requestHeaders = maskedForHistory(sent.requestHeaders);
        sent.extraHeaders = maskedForHistory(sent.extraHeaders);
        result.curl = curlCommandOf(sent);
    }
    if (!unreadableLength.empty()) {
        records.written = false;
        return lengthNoNumber(std::move(result), client, unreadableLength);
    }

    records.request = client.ARequestHeaders.text() + body;
    TLineList shown;
    shown.setText(client.AResponseHeaders.text() + answer);
    records.response = shown.text();

    result.bytes = answer.size();
    if (recordedFailure(client) || client.AResponseHeaders.count() == 0) {
        result.errorText = errorTextOf(client, trace);
        // Some failures are reported without being recorded (a wrong host name without a dialog).
        result.errorCode = client.errorcode != 0 ? client.errorcode : std::atoi(result.errorText.c_str());
    }
    if (client.AResponseHeaders.count() == 0) {
        result.outcome = TOutcome::Failed;
        result.reason = noAnswerReason(result, settings, deadlinePassed);
        if (redirectedToProduction)
            result.reason += "; it leads to the Sending URL of production profile '" +
                             *redirectedToProduction + "' (--production follows it)";
        return result;
    }
    takeStatusLine(result, client);
    if (recordedFailure(client)) {
        // Whatever came before, an answer that did not arrive whole is no verdict of the gateway.
        result.outcome = TOutcome::Failed;
        result.reason = brokenAnswerReason(result, trace, settings, deadlinePassed);
        return result;
    }
    result.reason = answerWords(answer);
    result.outcome = result.status >= 200 && result.status < 300 ? TOutcome::Succeeded : TOutcome::Refused;
    if (detail != nullptr) {
        detail->certificateNotAfter = client.serverCertificateNotAfter;
        for (int32_t i = 1; i < client.AResponseHeaders.count(); ++i)
            detail->headerBlock += client.AResponseHeaders[i] + "\r\n";
        detail->body = std::move(answer);
    } else if (answerOut != nullptr) {
        *answerOut = std::move(answer);
    }
    return result;
}

// Reports the step at once, then writes its exchange to the log: what was sent is told even
// when the log cannot take it.
TStepResult reportAndLog(const TGatewaySettings& settings, TStepResult result,
                         const TExchangeRecords& records, const TStepReport& onStep) {
    onStep(result);
    if (records.written) {
        log(settings, "REQUEST", records.request);
        log(settings, "RESPONSE", records.response);
    }
    return result;
}

} // namespace

std::string answerWords(const std::string& body) {
    size_t open = 0;
    // The root element: the first tag that is no declaration, comment or processing instruction.
    for (open = body.find('<'); open != std::string::npos; open = body.find('<', open + 1))
        if (open + 1 < body.size() && std::isalpha(static_cast<unsigned char>(body[open + 1])))
            break;
    const size_t close = open == std::string::npos ? std::string::npos : body.find('>', open);
    if (close == std::string::npos) {
        const std::string firstLine = body.substr(0, body.find_first_of("\r\n"));
        return collapsedSpace(firstLine);
    }
    const std::string tag = body.substr(open + 1, close - open - 1);
    std::string words = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    for (const char* name : {"status", "reason"})
        if (const std::string value = attributeOf(tag, name); !value.empty())
            words += " " + value;
    if (const std::string count = attributeOf(tag, "count"); !count.empty())
        words += " count=" + count;
    if (tag.ends_with("/"))
        return collapsedSpace(words);
    const size_t textEnd = body.find('<', close);
    const std::string text = collapsedSpace(body.substr(close + 1, textEnd - close - 1));
    return collapsedSpace(text.empty() ? words : words + ": " + text);
}

bool holdsReportFor(const std::string& body, const std::string& messageId) {
    for (size_t at = body.find("<report"); at != std::string::npos; at = body.find("<report", at + 1)) {
        const size_t end = body.find('>', at);
        if (end == std::string::npos)
            return false;
        const std::string tag = body.substr(at + 1, end - at - 1);
        if (tag.starts_with("report ") && attributeOf(tag, "message-id") == messageId)
            return true;
    }
    return false;
}

TStepResult sendMessage(const TGatewaySettings& settings, const TStepReport& onStep) {
    TStepResult result;
    result.step = "send";
    result.method = "POST";
    result.url = maskedAddress(settings.sendingUrl);
    log(settings, "RECEIVER", result.url);
    const TComposedMessage composed =
        composeMessage(settings.fields, std::chrono::system_clock::now(), randomStringL);
    result.messageId = composed.id;
    TExchangeRecords records;
    result = exchange(settings, std::move(result), settings.sendingUrl, composed.message, records, nullptr);
    return reportAndLog(settings, std::move(result), records, onStep);
}

namespace {

// The download step up to its report, so that the road can judge the reports first.
TStepResult download(const TGatewaySettings& settings, TExchangeRecords& records, std::string* answer) {
    TStepResult result;
    result.step = "download";
    result.method = "GET";
    result.sessionId = randomString();
    const std::string url = settings.receivingUrl + "?session=" + result.sessionId;
    result.url = maskedAddress(url);
    log(settings, "SENDER", result.url);
    return exchange(settings, std::move(result), url, {}, records, answer);
}

TStepResult confirm(const TGatewaySettings& settings, const std::string& session, TExchangeRecords& records) {
    TStepResult result;
    result.step = "confirm";
    result.method = "GET";
    result.sessionId = session;
    const std::string url = settings.confirmUrl + "?session=" + session;
    result.url = maskedAddress(url);
    log(settings, "CONFIRM", result.url);
    return exchange(settings, std::move(result), url, {}, records, nullptr);
}

} // namespace

TStepResult downloadReports(const TGatewaySettings& settings, const TStepReport& onStep) {
    TExchangeRecords records;
    TStepResult result = download(settings, records, nullptr);
    return reportAndLog(settings, std::move(result), records, onStep);
}

TStepResult sendSuiteRequest(const TGatewaySettings& settings, TStepResult result, const std::string& url,
                             const std::string& body, const std::string& logTitle,
                             TSuiteExchangeDetail& detail, const TStepReport& onStep) {
    result.url = maskedAddress(url);
    if (!logTitle.empty())
        log(settings, logTitle, result.url);
    TExchangeRecords records;
    result = exchange(settings, std::move(result), url, body, records, nullptr, &detail);
    return reportAndLog(settings, std::move(result), records, onStep);
}

TStepResult confirmDownload(const TGatewaySettings& settings, const std::string& session,
                            const TStepReport& onStep) {
    TExchangeRecords records;
    TStepResult result = confirm(settings, session, records);
    return reportAndLog(settings, std::move(result), records, onStep);
}

std::vector<TStepResult> runRoad(const TGatewaySettings& settings, const TStepReport& onStep) {
    std::vector<TStepResult> steps;
    const auto succeeded = [&steps] {
        return steps.back().outcome == TOutcome::Succeeded;
    };
    steps.push_back(sendMessage(settings, onStep));
    const std::string id = steps.back().messageId;
    if (succeeded()) {
        TExchangeRecords records;
        std::string answer;
        TStepResult downloaded = download(settings, records, &answer);
        downloaded.messageId = id;
        if (downloaded.outcome == TOutcome::Succeeded && !holdsReportFor(answer, id)) {
            downloaded.outcome = TOutcome::Refused;
            downloaded.reason =
                "report-not-found: no report for message " + id + " (" + downloaded.reason + ")";
        }
        steps.push_back(reportAndLog(settings, std::move(downloaded), records, onStep));
    }
    if (steps.size() == 2 && succeeded()) {
        TExchangeRecords records;
        TStepResult confirmed = confirm(settings, steps.back().sessionId, records);
        confirmed.messageId = id;
        steps.push_back(reportAndLog(settings, std::move(confirmed), records, onStep));
    }
    static constexpr const char* roadSteps[] = {"send", "download", "confirm"};
    for (size_t i = steps.size(); i < std::size(roadSteps); ++i) {
        TStepResult skipped;
        skipped.step = roadSteps[i];
        onStep(skipped);
        steps.push_back(std::move(skipped));
    }
    return steps;
}
