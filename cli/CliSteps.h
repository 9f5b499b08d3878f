#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Library/unMessage.h"

// The steps of the partner road, each one request over the tester's HTTP client, logged as the
// window logs them.

enum class TOutcome {
    Succeeded, // the gateway answered with success
    Refused,   // the gateway answered, but refused, or the report was not there
    Failed,    // no answer: network, TLS or timeout
    Skipped,   // not run because an earlier step did not succeed
};

struct TStepResult {
    std::string step; // send, download, confirm
    std::string method;
    std::string url;
    int status = 0; // HTTP status; 0 without an answer
    std::string statusLine;
    /// The gateway's answer in a few words, or what failed.
    std::string reason;
    int64_t milliseconds = 0;
    size_t bytes = 0; // of the response body
    std::string messageId;
    std::string sessionId;
    TOutcome outcome = TOutcome::Skipped;
    /// With TGatewaySettings::curlCommands: the curl command that sends the request again.
    std::string curl;
};

/// Everything a step needs besides its own arguments.
struct TGatewaySettings {
    TMessageFields fields;
    std::string sendingUrl;
    std::string receivingUrl;
    std::string confirmUrl;
    std::string headers; // extra header lines
    std::vector<std::string> pinnedCertificates;
    int32_t timeoutSeconds = 30;
    std::optional<std::string> logFile;
    /// Whether each step carries its curl command (the authentication value masked).
    bool curlCommands = false;
};

/// Posts one freshly composed message to the Sending URL.
[[nodiscard]] TStepResult sendMessage(const TGatewaySettings& settings);
/// Downloads from the Receiving URL under a new session id.
[[nodiscard]] TStepResult downloadReports(const TGatewaySettings& settings);
/// Confirms the download made under `session`.
[[nodiscard]] TStepResult confirmDownload(const TGatewaySettings& settings, const std::string& session);

/// Send, download (which must hold a report for the message) and confirm; a step that does not
/// succeed ends the road, and the steps after it come back Skipped. `onStep` sees each result
/// as soon as it is known.
std::vector<TStepResult> runRoad(const TGatewaySettings& settings,
                                 const std::function<void(const TStepResult&)>& onStep);

/// The root element of an XML answer in a few words: its name, its status, reason and count
/// attributes, and its text. A body that is no XML gives its first line.
[[nodiscard]] std::string answerWords(const std::string& body);

/// Whether the download's body holds a report for `messageId`.
[[nodiscard]] bool holdsReportFor(const std::string& body, const std::string& messageId);
