#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Library/unLines.h"
#include "Library/unStrings.h"
#include "Platform/wininet.h"

/// Receives every progress, status and error text of a request.
using TprogressReport = std::function<void(const std::string& info)>;

/// One synchronous HTTP or HTTPS request at a time over the platform's HTTP layer.
/// Failures become report texts and errormessage/errorcode, never exceptions; only a
/// port or Content-Length text that is not a number raises EConvertError.
class TvtHTTPClient {
public:
    TvtHTTPClient();
    virtual ~TvtHTTPClient();
    TvtHTTPClient(const TvtHTTPClient&) = delete;
    TvtHTTPClient& operator=(const TvtHTTPClient&) = delete;

    virtual std::string postData(const std::string& url, const std::string& datastring);
    virtual std::string getData(const std::string& url);
    /// Any method with a body (PUT, DELETE, ...), as postData sends a POST; a GET without a
    /// body is getData's.
    std::string sendData(const std::string& method, const std::string& url, const std::string& datastring);

    /// The header lines a request of this client carries besides `headers` (the agent, the
    /// accept types, the connection and cache lines, and for a POST the content type).
    [[nodiscard]] std::vector<std::string> ownHeaderLines(bool post) const;

    std::string ARequestStream;  // the request body
    std::string AResponseStream; // the response body as read
    /// False: getData and postData hand the body over to their caller instead of a copy, and
    /// AResponseStream is left empty (a large body is then never held twice).
    bool keepResponseStream = true;
    TLineList AResponseHeaders; // the response header block as the platform returns it
    TLineList ARequestHeaders;  // the request header block as the platform sent it
    /// The request header block as far as it went out, also when the request then failed.
    std::string sentRequestHeaders;
    int32_t downloadTimeOut = 30; // send and receive timeout in seconds
    TprogressReport onReport;
    bool reportwininet = false;
    bool popforcert = true;
    std::string contentType;
    std::string useragent = "Vantry HTTP Client";
    std::string username;
    std::string password;
    std::string httpcommand = "POST";
    std::string referer;
    std::string errormessage;
    std::string infomessage;
    int32_t errorcode = 0;
    TLineList headers; // extra request header lines
    /// SHA-256 fingerprints (hex) of the only server certificates to accept, whatever their
    /// checks say; empty: every certificate is verified as usual.
    std::vector<std::string> pinnedCertificates;
    /// The last request was sent in clear text to a server that speaks only HTTPS.
    bool serverSpeaksHttps = false;
    std::string proxyRefusal; // after a failed send: the proxy that refused the tunnel, and its answer
    /// Asked before a POST follows a redirect to `next`, where a 307 or 308 posts its body
    /// again: false stops the request there as cancelled (12017), before anything goes to
    /// `next`. Only a redirect that posts the body again (307, 308) is asked about; the others ask
    /// with GET. Empty: every redirect is followed.
    std::function<bool(const std::string& next)> mayRedirectPost;
    /// After a request: the Base64 SHA-256 of the public key of the server certificate when it
    /// was accepted by a decision (the dialog, a trust for the session, a pin) rather than by
    /// its checks; empty otherwise.
    std::string acceptedPublicKey;
    /// After a request over TLS: when the server certificate stops being valid (seconds since
    /// 1970 UTC); nothing for a plain request.
    std::optional<int64_t> serverCertificateNotAfter;

private:
    friend void InternetStatusCallback(HINTERNET hInet, uintptr_t dwContext, uint32_t dwInternetStatus,
                                       void* lpvStatusInformation, uint32_t dwStatusInformationLength);

    void report(const std::string& info);
    void startRequest();

    // The stages of startRequest.
    bool isRequestableAddress(const TUrlParts& parts);
    void refuseAddress(DWORD code, const std::string& why);
    void setTimeouts();
    void reportFramingLinesLeftOut();
    void sendLoop(const std::string& url);
    /// Throws from inside the status callback when mayRedirectPost refuses `next`.
    void checkRedirect(const std::string& next) const;
    void readResponse(const std::string& url);
    void recordAcceptedPublicKey();
    void readBody(uint64_t expectedSize);
    static constexpr DWORD chunkSize = 1025; // the body is read in chunks of this size
    /// Fills the chunk; failure is the layer's code when a read failed, else 0.
    DWORD readChunk(char (&chunk)[chunkSize], DWORD& failure);
    [[nodiscard]] bool mayResend(DWORD code) const;
    bool queryHeader(DWORD infoLevel, std::vector<char>& buffer, DWORD& index, std::string& text);
    void queryHeaderBlock(DWORD infoLevel, std::vector<char>& buffer, DWORD& index, TLineList& target,
                          const std::string& doneText);
    void noteFailure(DWORD code);
    /// Records the failure and reports it, with `why` after the code's text when there is more to say.
    void recordFailure(DWORD code, const std::string& why = {});
    /// The body for the caller: a copy, or the body itself when it is not kept.
    [[nodiscard]] std::string responseText();

    HINTERNET NetHandle = nullptr;
    HINTERNET hConnect = nullptr;
    HINTERNET hRequest = nullptr;
    std::string requrl;
};

/// The status callback registered on the client's internet handle.
void InternetStatusCallback(HINTERNET hInet, uintptr_t dwContext, uint32_t dwInternetStatus,
                            void* lpvStatusInformation, uint32_t dwStatusInformationLength);

/// The text for a WinINet error code (low 16 bits); empty for codes not known.
std::string internetError(uint16_t errorcode);
