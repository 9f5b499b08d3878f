// Redirects: where a hop goes and with what, and the hops this layer asks for itself.
#include <optional>
#include <string>
#include <string_view>

#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

/// The hop a redirect to `url` makes, as libcurl goes on: 307 and 308 repeat the method and
/// body, 303 asks with GET (HEAD stays HEAD), 301 and 302 turn a POST into a GET.
Hop nextHop(const Request& r, const std::string& url) {
    const Hop from =
        r.redirectHop ? *r.redirectHop : Hop{r.url, r.targetHost, r.targetPort, r.exchangeVerb, true};
    Hop hop{url, r.targetHost, r.targetPort, from.verb, from.withBody};
    const bool toGet = (r.responseStatus == 303 && from.verb != "HEAD") ||
                       ((r.responseStatus == 301 || r.responseStatus == 302) && from.verb == "POST");
    if (toGet) {
        hop.verb = "GET";
        hop.withBody = false;
    }
    return hop;
}

} // namespace

namespace wininet_detail {

bool followsRedirects(const Request& r) {
    return (r.flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
}

/// The verb of the hop the current response answers.
const std::string& hopVerb(const Request& r) {
    return r.redirectHop ? r.redirectHop->verb : r.exchangeVerb;
}

std::optional<bool> takeRedirect(Request& r, const BodyFraming& framing) {
    if (!followsRedirects(r) || r.responseStatus < 300 || r.responseStatus >= 400 || !r.responseHasLocation)
        return std::nullopt;
    char* effective = nullptr;
    curl_easy_getinfo(r.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    std::string host = r.targetHost;
    INTERNET_PORT port = r.targetPort;
    const std::string from = effective != nullptr ? effective : r.url;
    const std::string next = resolveLocation(from, r.responseLocation, host, port);
    if (next.empty())
        return std::nullopt; // a Location that makes no address: the answer is the final one
    // What was asked over TLS never goes on in clear text.
    if (schemeOf(from) == "https" && schemeOf(next) == "http" &&
        (r.flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP) == 0) {
        r.refusal = ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
        return false;
    }
    if (schemeOf(next) != "http" && schemeOf(next) != "https")
        r.refusal = ERROR_INTERNET_UNRECOGNIZED_SCHEME; // libcurl refuses to go there
    r.targetHost = host;
    r.targetPort = port;
    r.redirectHop = nextHop(r, next);
    r.hopRequestMayHaveGoneOut = false;
    r.targetProxy = proxyFor(*r.connection->session, schemeOf(next) == "https", host);
    if (++r.redirectsTaken > kMaxRedirects) {
        r.refusal = ERROR_HTTP_REDIRECT_FAILED;
        return false;
    }
    if (framing.kind == BodyFraming::NotANumber) {
        r.refusal = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return false;
    }
    if (!r.notifyTextSafely(INTERNET_STATUS_REDIRECT, next))
        return false;
    // Ignoring lengths, libcurl would wait for the connection's end before it goes on; the
    // length says the body is over, so the hop is asked for here.
    r.followByHand = framing.kind == BodyFraming::Length && r.refusal == 0;
    return !r.followByHand;
}

/// Sends this exchange to a redirect hop instead of the request's own address.
void goOnAt(Request& r, const Hop& hop) {
    r.url = hop.url;
    r.targetHost = hop.host;
    r.targetPort = hop.port;
    r.exchangeVerb = hop.verb;
    if (!hop.withBody)
        r.body.clear();
    r.redirectHop = hop;
    r.targetProxy = proxyFor(*r.connection->session, startsWithIgnoreCase(hop.url, "https:"), hop.host);
}

/// Asks the hop of a redirect whose body its length has ended, on a transfer of its own: what
/// went out before stays gone out, and the redirects count on.
bool followRedirectByHand(Request& r, std::string_view callerHeaders) {
    const Hop hop = *r.redirectHop;
    const bool requestWentOut = r.requestMayHaveGoneOut;
    const int redirects = r.redirectsTaken;
    resetExchange(r);
    r.requestMayHaveGoneOut = requestWentOut;
    r.redirectsTaken = redirects;
    goOnAt(r, hop);
    DWORD error = 0;
    if (!buildHeaderList(r, callerHeaders, !r.body.empty() && r.exchangeVerb != "HEAD", error))
        return fail(error);
    return startTransfer(r);
}

} // namespace wininet_detail
