/*
 * Writes recorded exchanges as the YAML text of a suite, one step per record in the order given.
 * Requests recognised by their address as a posted message, a download or a confirmation become
 * the built-in steps; the others are written out as plain requests with headers and body. The
 * message id and session of earlier records are carried along, so that later requests refer to
 * them by name. Each step ends with expectations drawn from the recorded answer, and the
 * namespaces these need are gathered on the way and put before the steps.
 */
#include "Library/unSuiteFromHistory.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "Library/unHistory.h"
#include "Library/unStrings.h"
#include "Library/unSuite.h"
#include "Library/unSuiteXml.h"
#include "Platform/textcase.h"
#include "Platform/utf8.h"

namespace {

// `text` as a YAML double-quoted scalar; a `${` of the exchange stays literal.
std::string yamlQuoted(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            // Remaining control characters become a hex escape, 0x1B for example \x1B. The cast to
            // unsigned char keeps the bytes of UTF-8 characters out of this branch where char is
            // signed; they are copied as they are.
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            out += escaped;
        } else if (c == '$' && text.substr(at + 1, 1) == "{") {
            // Only the dollar is doubled here; the brace follows in the next round, so "${x}"
            // comes out as "$${x}". A dollar without a brace is left alone.
            out += "$$";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// `text` quoted, with the ids a later exchange reuses written as names.
std::string quotedWithNames(const std::string& text, const std::string& messageId,
                            const std::string& session) {
    // Quoting must come before the names are put in, or yamlQuoted would double their dollar and
    // make them literal text.
    std::string quoted = yamlQuoted(text);
    for (const auto& [id, name] : {std::pair{messageId, std::string("${message_id}")},
                                   std::pair{session, std::string("${session}")}}) {
        // An empty id would be found at every position.
        if (id.empty())
            continue;
        // The id is looked for as it appears after quoting, without the outer quotes; an id with a
        // backslash or quote in it would otherwise not be found.
        const std::string shown = yamlQuoted(id).substr(1, yamlQuoted(id).size() - 2);
        // The search goes on behind the inserted name, so the replacement is not searched again.
        // With session "42", "?session=42" becomes "?session=${session}".
        for (size_t at = quoted.find(shown); at != std::string::npos;
             at = quoted.find(shown, at + name.size()))
            quoted.replace(at, shown.size(), name);
    }
    return quoted;
}

// Gives what follows "?session=" when `url` is `base` with that query, else an empty text. An
// empty `base`, an address that is not set, matches nothing; callers take the empty result as "not
// this kind of request".
std::string sessionOf(const std::string& url, const std::string& base) {
    const std::string prefix = base + "?session=";
    return !base.empty() && url.starts_with(prefix) ? url.substr(prefix.size()) : std::string();
}

// The answer's root element as an XPath over the suite's prefixes, with the namespace it needs
// declared in `namespaces` when it is none of the predeclared ones.
std::optional<std::string> rootPath(const TXmlDocument& answer, std::string& namespaces) {
    // local-name and namespace-uri need no prefix, so the root can be asked for before its
    // namespace is known.
    const TXPathEvaluation name = evaluateXPath(answer, "local-name(/*)", {}, true);
    const TXPathEvaluation uri = evaluateXPath(answer, "namespace-uri(/*)", {}, true);
    if (!name.ok || !uri.ok || name.value.texts.empty() || name.value.texts.front().empty())
        return std::nullopt;
    const std::string local = name.value.texts.front();
    const std::string space = uri.value.texts.empty() ? std::string() : uri.value.texts.front();
    if (space.empty())
        return "/" + local;
    if (space == M2mNamespace)
        return "/m2m:" + local;
    if (space == SmsNamespace)
        return "/sms:" + local;
    // `namespaces` is shared by all steps of the suite, so a namespace met in several answers is
    // declared once.
    if (namespaces.find(yamlQuoted(space)) == std::string::npos)
        namespaces += "  a: " + yamlQuoted(space) + "\n";
    return "/a:" + local;
}

// The expectations of what the exchange gave.
std::string expectations(const THistoryRecord& record, std::string& namespaces) {
    // Status 0 stands for no answer; the step then gets a YAML comment with the outcome in place
    // of expectations.
    if (record.status == 0)
        return "    # no answer came: " + record.outcome + "\n";
    std::string text = "    expect:\n      - status: " + std::to_string(record.status) + "\n";
    const TXmlDocument answer(record.responseBody);
    // The recorded status is expected exactly, not as a class. An answer that is empty or no XML
    // has nothing more to offer.
    if (record.responseBody.empty() || !answer.ok())
        return text;
    const std::optional<std::string> root = rootPath(answer, namespaces);
    if (!root)
        return text;
    text += "      - xpath: " + yamlQuoted(*root) + "\n";
    for (const char* attribute : {"status", "count"}) {
        const std::string own = std::string("/*/@") + attribute;
        // string() gives an empty text for a missing attribute as well, so boolean() is asked too:
        // an attribute that is there but empty is expected as empty, a missing one is not
        // mentioned.
        const TXPathEvaluation there = evaluateXPath(answer, "boolean(" + own + ")", {}, true);
        const TXPathEvaluation value = evaluateXPath(answer, "string(" + own + ")", {}, true);
        if (there.ok && there.value.truth && value.ok && !value.value.texts.empty())
            text += "      - { xpath: " + yamlQuoted(*root + "/@" + attribute) +
                    ", equals: " + yamlQuoted(value.value.texts.front()) + " }\n";
    }
    return text;
}

std::string headerLines(const std::string& extra, const std::string& messageId, const std::string& session) {
    std::string lines;
    for (size_t at = 0; at < extra.size();) {
        // The last line may lack a line end; `end` is then the size of the text, and `at` moves
        // past it, which ends the loop.
        const size_t end = std::min(extra.find('\n', at), extra.size());
        std::string line = extra.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Must move on before the `continue` below, or a line that is left out would be read
        // forever.
        at = end + 1;
        // The password stays out, however it was written.
        if (line.empty() || startsWithIgnoreCase(line, "authorization:") ||
            startsWithIgnoreCase(line, "proxy-authorization:"))
            continue;
        lines += "        - " + quotedWithNames(line, messageId, session) + "\n";
    }
    // Without lines the key is left out as well, so no empty "headers:" appears.
    return lines.empty() ? std::string() : "      headers:\n" + lines;
}

} // namespace

std::string suiteFromHistory(const std::vector<THistoryRecord>& records, const TSuiteAddresses& addresses,
                             const std::string& name) {
    std::string namespaces;
    std::string steps;
    // The ids the built-in steps define as they run; a later exchange that reuses one names it.
    std::string messageId;
    std::string session;
    for (const THistoryRecord& record : records) {
        // The body of a POST is read as a message, but it becomes a post-message step only when
        // the address is the sending one too. Other requests fall through to the plain form.
        const std::optional<TMessageFields> message =
            record.method == "POST" ? messageFieldsOf(record.requestBody) : std::nullopt;
        const std::string downloaded =
            record.method == "GET" ? sessionOf(record.url, addresses.receivingUrl) : "";
        const std::string confirmed =
            record.method == "GET" ? sessionOf(record.url, addresses.confirmUrl) : "";
        if (message && !addresses.sendingUrl.empty() && record.url == addresses.sendingUrl) {
            steps += "  - name: a message is posted\n    post-message: { auth: " +
                     std::string(message->hash ? "hash" : "basic") +
                     ", msisdn: " + yamlQuoted(message->phoneTo) +
                     ", suffix: " + yamlQuoted(message->suffix) + " }\n";
            // Set after the step is written, so the id is replaced in later steps. That is why the
            // records must come in the order in which they were sent.
            messageId = record.messageId;
        } else if (!downloaded.empty()) {
            steps += "  - name: the reports are downloaded\n    download: {}\n";
            session = downloaded;
        } else if (!confirmed.empty()) {
            // A confirmation of the session last downloaded needs no argument. After a download of
            // session 42, confirming 42 gives "{}" and confirming 41 gives { session: "41" }.
            steps +=
                "  - name: the download is confirmed\n    confirm: " +
                (confirmed == session ? std::string("{}") : "{ session: " + yamlQuoted(confirmed) + " }") +
                "\n";
        } else {
            steps += "  - name: " + yamlQuoted(record.method + " " + maskedAddress(record.url)) +
                     "\n    request:\n      method: " + record.method +
                     "\n      url: " + quotedWithNames(record.url, messageId, session) + "\n" +
                     headerLines(record.extraHeaders, messageId, session);
            if (!record.requestBody.empty()) {
                // A body that is not UTF-8 leaves a comment in the step, so the gap can be seen in
                // the file.
                steps += isValidUtf8(record.requestBody)
                             ? "      body: " + quotedWithNames(record.requestBody, messageId, session) + "\n"
                             : "      # the body is no UTF-8 text: a suite file cannot hold it\n";
            }
        }
        // Must follow the step's own lines directly, since the expectations belong to the step by
        // their place and indentation.
        steps += expectations(record, namespaces);
    }
    std::string text = "# Made from " + std::to_string(records.size()) +
                       " exchange(s) of the history; the auth value is composed when it runs.\n"
                       "suite: " +
                       yamlQuoted(name) + "\n";
    // Known only after all answers were looked at, which is why the steps are collected apart and
    // the text is put together here.
    if (!namespaces.empty())
        text += "namespaces:\n" + namespaces;
    return text + "steps:\n" + steps;
}
