#include "CliSteps.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "CliHistory.h"
#include "Library/unHTTPClient.h"
#include "Library/unHistory.h"
#include "Library/unLines.h"
#include "Library/unLog.h"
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
        out = out.substr(0, answerLimit) + "...";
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
        appendLogRecord(*settings.logFile, title, text);
}

// One request as the window's console sends it: logged, timed, classified.
TStepResult exchange(const TGatewaySettings& settings, TStepResult result, const std::string& body,
                     std::string* answerOut = nullptr) {
    TvtHTTPClient client;
    std::string lastError;
    THistoryClock clock;
    client.onReport = [&](const std::string& info) {
        clock.report(info);
        if (info.starts_with("Download error: "))
            lastError = info.substr(16);
    };
    client.popforcert = false; // no dialog: what cannot be verified fails
    client.useragent.clear();
    client.contentType = "text/xml";
    client.headers.setText(settings.headers);
    client.pinnedCertificates = settings.pinnedCertificates;
    client.downloadTimeOut = settings.timeoutSeconds;

    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        result.method == "POST" ? client.postData(result.url, body) : client.getData(result.url);
    result.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    keepInHistory(client,
                  {.action = "cli " + result.step,
                   .method = result.method,
                   .url = result.url,
                   .extraHeaders = settings.headers,
                   .requestBody = body,
                   .responseBody = answer,
                   .messageId = result.messageId,
                   .sessionId = result.sessionId,
                   .cancelled = false},
                  clock);

    log(settings, "REQUEST", client.ARequestHeaders.text() + body);
    TLineList shown;
    shown.setText(client.AResponseHeaders.text() + answer);
    log(settings, "RESPONSE", shown.text());

    result.bytes = answer.size();
    if (client.AResponseHeaders.count() == 0) {
        result.outcome = TOutcome::Failed;
        result.reason = !lastError.empty()             ? lastError
                        : !client.errormessage.empty() ? client.errormessage
                                                       : "no answer";
        if (lastError.starts_with("12037 ") || lastError.starts_with("12038 ") ||
            lastError.starts_with("12045 "))
            result.reason += settings.pinnedCertificates.empty()
                                 ? "; --ca-file PEM or --pin-sha256 HEX trusts the gateway's certificate"
                                 : "; the gateway's certificate is not the pinned one";
        return result;
    }
    result.statusLine = client.AResponseHeaders[0];
    const size_t codeAt = result.statusLine.find(' ');
    if (codeAt != std::string::npos)
        result.status = std::atoi(result.statusLine.c_str() + codeAt + 1);
    result.reason = answerWords(answer);
    result.outcome = result.status >= 200 && result.status < 300 ? TOutcome::Succeeded : TOutcome::Refused;
    if (answerOut != nullptr)
        *answerOut = answer;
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

TStepResult sendMessage(const TGatewaySettings& settings) {
    TStepResult result;
    result.step = "send";
    result.method = "POST";
    result.url = settings.sendingUrl;
    log(settings, "RECEIVER", result.url);
    const TComposedMessage composed =
        composeMessage(settings.fields, std::chrono::system_clock::now(), randomStringL);
    result.messageId = composed.id;
    return exchange(settings, std::move(result), composed.message);
}

namespace {

TStepResult download(const TGatewaySettings& settings, std::string* answer) {
    TStepResult result;
    result.step = "download";
    result.method = "GET";
    result.sessionId = randomString();
    result.url = settings.receivingUrl + "?session=" + result.sessionId;
    log(settings, "SENDER", result.url);
    return exchange(settings, std::move(result), {}, answer);
}

} // namespace

TStepResult downloadReports(const TGatewaySettings& settings) {
    return download(settings, nullptr);
}

TStepResult confirmDownload(const TGatewaySettings& settings, const std::string& session) {
    TStepResult result;
    result.step = "confirm";
    result.method = "GET";
    result.sessionId = session;
    result.url = settings.confirmUrl + "?session=" + session;
    log(settings, "CONFIRM", result.url);
    return exchange(settings, std::move(result), {});
}

std::vector<TStepResult> runRoad(const TGatewaySettings& settings,
                                 const std::function<void(const TStepResult&)>& onStep) {
    std::vector<TStepResult> steps;
    const auto done = [&](TStepResult result) {
        onStep(result);
        steps.push_back(std::move(result));
        return steps.back().outcome == TOutcome::Succeeded;
    };
    TStepResult sent = sendMessage(settings);
    const std::string id = sent.messageId;
    if (done(std::move(sent))) {
        std::string answer;
        TStepResult downloaded = download(settings, &answer);
        downloaded.messageId = id;
        if (downloaded.outcome == TOutcome::Succeeded && !holdsReportFor(answer, id)) {
            downloaded.outcome = TOutcome::Refused;
            downloaded.reason =
                "report-not-found: no report for message " + id + " (" + downloaded.reason + ")";
        }
        const std::string session = downloaded.sessionId;
        if (done(std::move(downloaded))) {
            TStepResult confirmed = confirmDownload(settings, session);
            confirmed.messageId = id;
            done(std::move(confirmed));
        }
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
