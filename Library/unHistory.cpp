/*
 * Turns the outcome of one TvtHTTPClient request into a history record, renders such a record as
 * HTTP text, and adds records to a store. A THistoryClock takes its start when constructed, hears
 * the client's report texts during the request and is read when the record is built, so building
 * belongs right after the request ends, while the client still holds its headers and error.
 * Addresses, headers and bodies pass through masking on their way into the record, and the HTTP
 * text is made from the record alone, so it shows the masked and cut form. THistoryWriter turns
 * store exceptions into an id of 0 and a failure call.
 */
#include "Library/unHistory.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "Library/unHTTPClient.h"
#include "Library/unLog.h"
#include "Library/unStrings.h"
#include "Platform/textblanks.h"
#include "Platform/textcase.h"

namespace {

using std::chrono::system_clock;

// A line is masked by its name as a peer may read it: blanks around it and case do not matter.
// The value of `attribute` in the first start tag `<tag ...>` of `text`; none when either is missing.
std::optional<std::string> attributeValue(std::string_view text, std::string_view tag,
                                          std::string_view attribute) {
    std::string open(1, '<');
    open.append(tag);
    const size_t at = text.find(open);
    if (at == std::string_view::npos)
        return std::nullopt;
    // Without a '>' the count is larger than what remains, and substr then takes everything to the
    // end of the text.
    const std::string_view element = text.substr(at, text.find('>', at) - at);
    // The leading blank keeps a longer name from matching: asked for "type", the key ' type="'
    // does not hit 'subtype="'. Only an attribute after a space and in double quotes is found.
    std::string key(1, ' ');
    key.append(attribute).append("=\"");
    const size_t value = element.find(key);
    if (value == std::string_view::npos)
        return std::nullopt;
    const size_t begin = value + key.size();
    const size_t end = element.find('"', begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(element.substr(begin, end - begin));
}

// The session query of an address: what follows "session=" up to the next '&' or '#'.
std::string sessionOf(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return {};
    // The search starts at the '?', so a hit lies at least one character in and url[at - 1] is
    // valid. In "?mysession=1&session=ab#x" the first hit follows 'y' and is skipped; the second
    // follows '&' and gives "ab".
    for (size_t at = url.find("session=", query); at != std::string::npos;
         at = url.find("session=", at + 1)) {
        const char before = url[at - 1];
        if (before != '?' && before != '&')
            continue;
        const size_t begin = at + 8;
        return url.substr(begin, url.find_first_of("&#", begin) - begin);
    }
    return {};
}

// A code of 0 stands for no readable status line, which historyRecordWithoutBodies takes as no
// answer.
struct TStatus {
    int code = 0;
    std::string reason;
};

// "HTTP/1.1 200 OK" at the head of a response block.
TStatus statusOf(const std::string& block) {
    TStatus status;
    const std::string_view line = std::string_view(block).substr(0, block.find_first_of("\r\n"));
    const size_t space = line.find(' ');
    if (!line.starts_with("HTTP/") || space == std::string_view::npos)
        return status;
    const std::string_view rest = line.substr(space + 1);
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status.code);
    if (error != std::errc())
        return {};
    // from_chars stops behind the digits: for "200 OK" that is offset 3, and skipping blanks gives
    // "OK" at 4. A line that ends after the code leaves the reason empty.
    const size_t reasonAt = rest.find_first_not_of(' ', static_cast<size_t>(end - rest.data()));
    if (reasonAt != std::string_view::npos)
        status.reason = std::string(rest.substr(reasonAt));
    return status;
}

// The order of the tests decides: cancellation and timeout also carry an error code, so they must
// come before the general "failed". What reaches the last line is a status outside 200 to 399,
// such as 404.
std::string outcomeOf(const THistoryRecord& r, bool cancelled) {
    if (cancelled || r.errorCode == static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED))
        return "cancelled";
    if (r.errorCode == static_cast<int32_t>(ERROR_INTERNET_TIMEOUT))
        return "timed out";
    if (r.status == 0 || r.errorCode != 0 || !r.errorText.empty())
        return "failed";
    if (r.status >= 200 && r.status < 300)
        return "ok";
    if (r.status >= 300 && r.status < 400)
        return "redirect";
    return "http error";
}

// Notes that a body is kept cut, when it is longer than the history's limit.
void noteCut(std::string_view body, const char* which, std::string& note) {
    // Needs the body at its full size, since a body already cut to the limit would leave no note.
    // The limit is 67108864, so a response of 70000000 bytes notes "response body cut at 67108864
    // of 70000000 bytes".
    if (body.size() <= HistoryBodyLimit)
        return;
    if (!note.empty())
        note += "; ";
    note += std::string(which) + " body cut at " + std::to_string(HistoryBodyLimit) + " of " +
            std::to_string(body.size()) + " bytes";
}

// A body kept at most to the history's limit.
std::string keptBody(std::string_view body) {
    // Cutting comes before masking, which bounds the text to be masked; as masking replaces
    // values, the result can differ in length from the limit.
    return maskedForHistory(body.substr(0, HistoryBodyLimit));
}

bool isFramingLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = trimmedBlanks(line.substr(0, colon));
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

// A header block (lines, then an empty line) with its framing lines replaced by one
// Content-Length of the body as written: the body kept is decoded, masked or cut, so what came
// on the wire would no longer frame it. A block that framed no body, and has none, stays so.
// Every other line is kept with its own line end.
std::string framedBlock(std::string_view block, size_t bodySize) {
    std::string framed;
    std::string_view blankLine = "\r\n";
    bool hadFraming = false;
    for (size_t at = 0; at < block.size();) {
        const size_t newline = block.find('\n', at);
        // A line includes its '\n', so appending it keeps the original line end; a last line
        // without one runs to the end of the block.
        const size_t end = newline == std::string_view::npos ? block.size() : newline + 1;
        const std::string_view line = block.substr(at, end - at);
        at = end;
        const std::string_view content = line.substr(0, line.find_first_of("\r\n"));
        if (content.empty()) {
            blankLine = line;
            break;
        }
        if (isFramingLine(content)) {
            hadFraming = true;
            continue;
        }
        framed.append(line);
        // Without this the Content-Length line or the blank line would run on from an unterminated
        // last line.
        if (newline == std::string_view::npos)
            framed += "\r\n";
    }
    // The size is that of the body given, not of the one received: a "Transfer-Encoding: chunked"
    // line with a body of 12 bytes becomes "Content-Length: 12", placed after the other lines.
    if (hadFraming || bodySize > 0)
        framed += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    framed.append(blankLine);
    return framed;
}

std::string timeText(system_clock::time_point moment, bool utc) {
    // Rounding down rather than towards zero keeps the rest between 0 and 999 ms, also for moments
    // before 1970.
    const auto whole = std::chrono::floor<std::chrono::seconds>(moment);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment - whole).count();
    const std::time_t t = system_clock::to_time_t(whole);
    std::tm fields{};
    if (utc)
        gmtime_r(&t, &fields);
    else
        localtime_r(&t, &fields);
    char date[32];
    std::strftime(date, sizeof date, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &fields);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
    std::string text = std::string(date) + millis;
    if (utc)
        return text + "Z";
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &fields);
    return text + " " + zone;
}

} // namespace

std::string maskedForHistory(std::string_view text) {
    std::string masked = maskAuthValues(text);
    for (size_t lineStart = 0; lineStart < masked.size();) {
        size_t lineEnd = masked.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = masked.size();
        const std::string_view line = std::string_view(masked).substr(lineStart, lineEnd - lineStart);
        // `line` is a view into `masked`, so it must not be used once replace has changed that
        // string. For "Authorization: Basic abc" the colon is at 13, and the 10 characters from 14
        // on are replaced.
        if (const size_t colon = line.find(':'); isCredentialHeaderLine(line)) {
            std::string value(1, ' ');
            value.append(MaskedValue);
            masked.replace(lineStart + colon + 1, line.size() - colon - 1, value);
            // The replacement moves the end of the line, so it is worked out anew; the old
            // position could skip text or land inside the mask. After CR LF the next round starts
            // at the LF and sees an empty line.
            lineEnd = lineStart + colon + 1 + value.size();
        }
        lineStart = lineEnd + 1;
    }
    return masked;
}

// The system clock gives the date to show; the steady clock measures durations, so setting the
// computer's time during a request does not distort them.
THistoryClock::THistoryClock() : Started(system_clock::now()), Start(std::chrono::steady_clock::now()) {}

void THistoryClock::report(const std::string& info) {
    // The initial -1 means not yet seen; once a time is in, later "Opened: " texts do not move it.
    if (FirstByteMs < 0 && info.starts_with("Opened: "))
        FirstByteMs = elapsedMs();
}

// NotOwnMs is asked anew at each call, so it must give the total so far, not the time since the
// last call.
int64_t THistoryClock::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
               .count() -
           (NotOwnMs ? NotOwnMs() : 0);
}

std::string utcTimeText(system_clock::time_point moment) {
    return timeText(moment, true);
}

std::string localTimeText(system_clock::time_point moment) {
    return timeText(moment, false);
}

THistoryRecord historyRecord(const TvtHTTPClient& client, const THistoryExchange& exchange,
                             const THistoryClock& clock) {
    THistoryRecord r = historyRecordWithoutBodies(client, exchange, clock);
    addHistoryBodies(r, exchange.requestBody, exchange.responseBody);
    return r;
}

void addHistoryBodies(THistoryRecord& record, std::string_view requestBody, std::string_view responseBody) {
    record.requestBody = keptBody(requestBody);
    record.responseBody = keptBody(responseBody);
}

// Reads the client's fields as its last request left them. The bodies in the exchange must be
// complete here, because the note and the byte counts come from them.
THistoryRecord historyRecordWithoutBodies(const TvtHTTPClient& client, const THistoryExchange& exchange,
                                          const THistoryClock& clock) {
    THistoryRecord r;
    r.startedUtc = utcTimeText(clock.started());
    r.startedLocal = localTimeText(clock.started());
    r.action = exchange.action;
    r.method = exchange.method;
    r.url = maskedAddress(exchange.url);
    r.extraHeaders = maskedForHistory(exchange.extraHeaders);
    // Kept unmasked for requestBytes, which thus counts what was sent rather than the masked text.
    const std::string sentHeaders =
        client.sentRequestHeaders.empty() ? client.ARequestHeaders.text() : client.sentRequestHeaders;
    r.requestHeaders = maskedForHistory(sentHeaders);
    r.responseHeaders = maskedForHistory(client.AResponseHeaders.text());
    noteCut(exchange.requestBody, "request", r.note);
    noteCut(exchange.responseBody, "response", r.note);

    const TStatus status = statusOf(r.responseHeaders);
    r.status = status.code;
    r.reason = status.reason;
    // Without a Content-Length the client records "header not found"; that is no failure.
    const bool answered = r.status != 0;
    // The caller's failure text counts only when the client has no error of its own, or only the
    // missing header of an answered request.
    if (client.errorcode != 0 &&
        !(answered && client.errorcode == static_cast<int32_t>(ERROR_HTTP_HEADER_NOT_FOUND))) {
        r.errorCode = client.errorcode;
        r.errorText = client.errormessage;
    } else if (!exchange.failure.empty()) {
        r.errorText = exchange.failure;
    }
    r.firstByteMs = answered ? clock.firstByteMs() : -1;
    r.totalMs = clock.elapsedMs();
    r.requestBytes = sentHeaders.size() + exchange.requestBody.size();
    r.responseBytes = exchange.responseBody.size();
    // Must follow the status and error fields, which outcomeOf reads.
    r.outcome = outcomeOf(r, exchange.cancelled);
    r.messageId =
        !exchange.messageId.empty()
            ? exchange.messageId
            : attributeValue(exchange.requestBody, "m2m:request", "from-id").value_or(std::string());
    // Read from the address as the caller gave it, as r.url has already been through
    // maskedAddress.
    r.sessionId = !exchange.sessionId.empty() ? exchange.sessionId : sessionOf(exchange.url);
    r.acceptedPublicKey = client.acceptedPublicKey;
    r.suite = exchange.suite;
    r.suiteRow = exchange.suiteRow;
    r.suiteStep = exchange.suiteStep;
    return r;
}

std::string exchangeFileText(const THistoryRecord& record) {
    std::string text;
    if (record.requestHeaders.empty())
        // Nothing went out: the request as it was to be sent.
        text = framedBlock(record.method + " " + record.url + " HTTP/1.1\r\n" + record.extraHeaders,
                           record.requestBody.size());
    else
        text = framedBlock(record.requestHeaders, record.requestBody.size());
    text += record.requestBody;
    // Ends the request for the reader of the file; these two bytes are not counted in its
    // Content-Length.
    text += "\r\n";
    if (!record.responseHeaders.empty())
        text += framedBlock(record.responseHeaders, record.responseBody.size());
    text += record.responseBody;
    return text;
}

std::optional<TMessageFields> messageFieldsOf(const std::string& message) {
    const auto partner = attributeValue(message, "m2m:request", "from-client");
    const auto type = attributeValue(message, "m2m:auth", "type");
    // Partner and type are both required, while a missing suffix or phone number just becomes
    // empty text.
    if (!partner || !type)
        return std::nullopt;
    TMessageFields fields;
    fields.partnerName = *partner;
    fields.suffix = attributeValue(message, "sms:out", "suffix").value_or(std::string());
    fields.phoneTo = attributeValue(message, "sms:rcpt", "msisdn").value_or(std::string());
    // Any type other than exactly "basic" counts as hash.
    fields.hash = *type != "basic";
    return fields;
}

THistoryWriter::THistoryWriter(std::filesystem::path file) : File(std::move(file)) {}

THistoryWriter::~THistoryWriter() = default;

// A failed opening leaves Store null, so the next call tries again and a history that becomes
// available later is still picked up.
THistoryStore* THistoryWriter::store() {
    if (!Store) {
        try {
            Store = std::make_unique<THistoryStore>(File);
        } catch (const std::exception& error) {
            LastError = error.what();
        }
    }
    return Store.get();
}

int64_t THistoryWriter::add(const THistoryRecord& record) {
    THistoryStore* history = store();
    if (history == nullptr) {
        failed(LastError);
        return 0;
    }
    try {
        const int64_t id = history->add(record);
        // A written entry arms the report again: of failure, failure, success, failure, onFailure
        // hears the first and the last.
        Told = false;
        return id;
    } catch (const std::exception& error) {
        failed(error.what());
        return 0;
    }
}

void THistoryWriter::failed(const std::string& why) {
    // The reason is updated even when onFailure is not called, so lastError gives the latest one.
    LastError = why;
    if (Told)
        return;
    Told = true;
    if (onFailure)
        onFailure(why);
}
