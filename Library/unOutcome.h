#pragma once

#include <cstdint>
#include <string>

// One exchange in a line of words: how it ended, how long it took and how much came back,
// and while it runs, what it waits for. The window shows these above its Request and
// Response views; the status line keeps the client's exact report texts.

/// How an outcome reads at a glance.
enum class TOutcomeTone { Neutral, Success, Redirect, Failure };

struct TOutcome {
    std::string text;
    TOutcomeTone tone = TOutcomeTone::Neutral;
};

/// What the window knows once a request has ended.
struct TExchangeFacts {
    std::string responseHeaders; // the response header block as the client recorded it
    uint64_t bodyBytes = 0;      // bytes of the response body read
    int64_t elapsedMs = 0;       // from sending to the end of the body
    int32_t errorcode = 0;       // the client's last recorded failure (0: none)
    std::string errormessage;    // its text
    bool cancelled = false;      // the user cancelled this request
    std::string host;            // where the request went
    std::string port;
    int32_t timeoutSeconds = 30;    // the client's send and receive timeout
    bool serverSpeaksHttps = false; // a plain request went to a server that speaks only HTTPS
    std::string proxyRefusal;       // the proxy that refused the tunnel, and its answer
};

class TvtHTTPClient;

/// The facts of a request that `client` has ended, sent to `url`.
[[nodiscard]] TExchangeFacts exchangeFacts(const TvtHTTPClient& client, const std::string& url,
                                           uint64_t bodyBytes, int64_t elapsedMs, bool cancelled);

/// "200 OK · 12 ms · 68 bytes" in the tone of the status class; after a failure the code,
/// its text and a sentence of what happened and what to check.
[[nodiscard]] TOutcome describeOutcome(const TExchangeFacts& facts);

/// The outcome of a request to `url` that an error stopped (its message is shown in the error
/// box); a port that is no number is named in plain words.
[[nodiscard]] TOutcome stoppedOutcome(const std::string& message, const std::string& url);

/// "68 bytes", from 1024 bytes on "1.5 KiB", from 1 MiB on "12.3 MiB" (one decimal).
[[nodiscard]] std::string byteSizeText(uint64_t bytes);

/// What happened and what to check, in plain words, for a failure code of the HTTP layer.
[[nodiscard]] std::string failureSentence(int32_t code, const std::string& host, const std::string& port,
                                          int32_t timeoutSeconds);

/// What a running request waits for, followed from the client's report texts.
class TRequestWait {
public:
    /// Feeds one report text of the client.
    void report(const std::string& info);
    /// "Waiting for 127.0.0.1:8080 to answer · 1.2 s" and the like.
    [[nodiscard]] std::string text(int64_t elapsedMs) const;

private:
    enum class Stage { Starting, Answer, AnswerAgain, Body };
    Stage stage_ = Stage::Starting;
    std::string server_;
    std::string lastError_;
    std::string received_;
};
