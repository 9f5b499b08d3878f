#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Library/unMessage.h"
#include "Library/unReportText.h"

// The steps of the partner road, each one request over the tester's HTTP client, logged as the
// window logs them.

enum class TOutcome {
    Succeeded, // the gateway answered with success
    Refused,   // the gateway answered, but refused, or the report was not there
    Failed,    // no complete answer: network, TLS, a broken body, a timeout or --max-time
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
    int32_t errorCode = 0; // the failure the client recorded; 0 for none
    std::string errorText; // its report text: the code and its name
    /// With TGatewaySettings::curlCommands: the curl command that sends the request again.
    std::string curl;
};

/// Sees each step as soon as it has ended, before the step writes its log records.
using TStepReport = std::function<void(const TStepResult&)>;

/// How long a step waits for another writer's lock on the activity log.
inline constexpr std::chrono::seconds LogLockWait{10};

/// Everything a step needs besides its own arguments.
struct TGatewaySettings {
    TMessageFields fields;
    std::string sendingUrl;
    std::string receivingUrl;
    std::string confirmUrl;
    std::string headers; // extra header lines
    std::vector<std::string> pinnedCertificates;
    int32_t timeoutSeconds = 30;  // each send and each wait for data
    int32_t maxTimeSeconds = 300; // each request from connecting to its last byte
    std::optional<std::string> logFile;
    /// Whether each step carries its curl command (the authentication value masked).
    bool curlCommands = false;
    /// Whether a send may follow a redirect to the Sending URL of a production profile.
    bool mayPostToProduction = false;
};

// Each step logs its address, sends, hands its result to `onStep` and then logs the exchange.
// A log record that cannot be written throws EInOutError; `onStep` has seen the step by then
// when its request went out.

/// Posts one freshly composed message to the Sending URL.
TStepResult sendMessage(const TGatewaySettings& settings, const TStepReport& onStep);
/// Downloads from the Receiving URL under a new session id.
TStepResult downloadReports(const TGatewaySettings& settings, const TStepReport& onStep);
/// Confirms the download made under `session`.
TStepResult confirmDownload(const TGatewaySettings& settings, const std::string& session,
                            const TStepReport& onStep);

/// Where an exchange of a suite run stands (kept with it in the history), and what came back.
struct TSuiteExchangeDetail {
    std::string suite;
    std::string row;
    std::string step;
    std::string contentType; ///< the request's own Content-Type value; empty: text/xml
    std::string body;        ///< the answer's body, when it came whole
    std::string headerBlock; ///< the response's header lines after the status line, CR LF each
    std::optional<int64_t> certificateNotAfter; ///< the server certificate's end, over TLS
};

/// One request of a suite step, sent, judged, logged and kept as the road's steps are: `logTitle`
/// (unless empty) is logged with the address first, the exchange after `onStep` has seen it.
/// `result` names the step, method, message and session ids; GET unless the method is POST.
TStepResult sendSuiteRequest(const TGatewaySettings& settings, TStepResult result, const std::string& url,
                             const std::string& body, const std::string& logTitle,
                             TSuiteExchangeDetail& detail, const TStepReport& onStep);

/// Send, download (which must hold a report for the message) and confirm; a step that does not
/// succeed ends the road, and the steps after it come back Skipped (and go to `onStep` too).
std::vector<TStepResult> runRoad(const TGatewaySettings& settings, const TStepReport& onStep);

/// The root element of an XML answer in a few words: its name, its status, reason and count
/// attributes, and its text. A body that is no XML gives its first line. At most 200 bytes, cut
/// between characters.
[[nodiscard]] std::string answerWords(const std::string& body);

/// Whether the download's body holds a report for `messageId`.
[[nodiscard]] bool holdsReportFor(const std::string& body, const std::string& messageId);
