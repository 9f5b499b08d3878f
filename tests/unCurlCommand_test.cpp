/*
 * Checks both directions between a request and a curl command line: writing the command for a
 * request, and reading a command back into one. Tables of expected strings fix the details, while
 * other tests run the commands for real: sendAsTheConsole records what the client puts on a
 * ScriptedServer, runIn executes the copied command in a shell against the same server, and the
 * two recordings must be equal byte for byte. The requests of generatedRequests drive both that
 * comparison and the round trip through parseCurlCommand. The last tests cover the helpers that
 * tell a command from an address and fit bodies and header lines to the console.
 */
#include "Library/unCurlCommand.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Library/unHTTPClient.h"
#include "ScopedEnv.h"
#include "ScopedOverride.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TestCertificates.h"

namespace {

using namespace std::string_literals;

// The POSIX shells at hand: sh is dash on Debian; zsh only when installed.
std::vector<std::string> shells() {
    // sh and bash are taken for granted: if one is missing, execlp fails in runIn and the tests
    // fail instead of skipping it.
    std::vector<std::string> found = {"sh", "bash"};
    if (std::filesystem::exists("/usr/bin/zsh") || std::filesystem::exists("/bin/zsh"))
        found.emplace_back("zsh");
    return found;
}

// The status stays -1 when no pipe could be made or the shell did not exit by itself.
struct TRun {
    int status = -1;
    std::string out;
};

// Runs `command` with `shell -c` in `folder`, its standard output captured and its standard
// input and error shut off.
TRun runIn(const std::string& shell, const std::string& command, const std::filesystem::path& folder) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // From here to exec the child makes system calls and leaves through _exit, so the buffered
        // output and exit handlers it inherited from the test process do not run a second time.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(null, 2);
        ::close(pipeFds[0]);
        // 126 and 127 are the codes shells themselves give for a command that cannot be run or
        // found, so a failed start shows up as a non-zero status.
        if (::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execlp(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    TRun run;
    char buffer[4096];
    ssize_t n = 0;
    // End of file comes only when no write end is open any more, which is why the parent closed
    // its own copy first. Reading to the end before waitpid matters too: a child with more output
    // than the pipe holds would block, and the parent would wait for it forever.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        run.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A shell killed by a signal has no exit code; it counts as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Holds the zero byte, which no command argument can carry, so a body made of this forces the form
// that pipes printf into curl.
std::string allBytes() {
    std::string bytes;
    for (int c = 0; c < 256; ++c)
        bytes += static_cast<char>(c);
    return bytes;
}

// Texts that shells like to expand, run or split.
const std::vector<std::string>& awkwardTexts() {
    // None of the texts holds a zero byte, as an argument could not carry it. The one that ends
    // with two line feeds is there because command substitution strips line feeds at the end of
    // its output.
    static const std::vector<std::string> texts = {
        "plain",
        "with space and 'single' and \"double\" quotes",
        "$HOME `id` $(id) !! * ? [a] ~ ~root # ; & | < > {1,2} \\",
        "<a>\t</a>'; touch FILE; #",
        "=cmd ~ leading",
        "<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b/>\r\n</a>\r\n",
        "ends with line feeds\x01\n\n",
        "\x1b[31m bell\x07 del\x7f \\x41 \\101 %s %%",
        "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd \xe2\x82\xac \xff\xfe latin-1 \xe9",
        "-H @/etc/passwd",
        "~",
        "~root",
    };
    return texts;
}

TEST(shellQuote, EveryShellGetsBackTheExactBytes) {
    const TempDir folder;
    for (const auto& shell : shells())
        for (const auto& text : awkwardTexts()) {
            const std::string word = shellQuote(text);
            // Bytes outside printable ASCII have to be written as escapes; a raw line feed is
            // allowed here, although a whole command may not contain one.
            EXPECT_TRUE(std::all_of(word.begin(), word.end(), [](char c) {
                return c == '\n' || (c >= 0x20 && c < 0x7F);
            })) << word;
            // With the format %s, printf writes its argument without interpreting escapes or
            // percent signs in it, so the output is exactly what the shell made of the word.
            const TRun run = runIn(shell, "printf %s " + word, folder.path());
            EXPECT_EQ(run.out, text) << shell << ": " << word;
            // The text with "touch FILE" leaves a file in this folder if it breaks out of its
            // quotes.
            EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << shell << ": " << word;
        }
}

TEST(shellQuote, ChoosesTheSimplestPlainAsciiForm) {
    // In the result for "it's" the quotes close, an escaped quote stands between them, and they
    // open again. For a, CR, LF, b the letter b goes into the printf part as well, because the
    // substitution would lose a line feed at its end; the t between two accented letters needs no
    // such care and stays in plain quotes. A text is cut at its first zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"https://127.0.0.1:8888/premiumsms/receiver", "https://127.0.0.1:8888/premiumsms/receiver"},
        {"Host: x", "'Host: x'"},
        {"it's", "'it'\\''s'"},
        {"~", "'~'"},
        {"~root", "'~root'"},
        {"=http,https", "'=http,https'"},
        {"a=1", "a=1"},
        {"a\r\nb", "'a'\"$(printf '\\r\\nb')\""},
        {"\xc3\xa9t\xc3\xa9", "\"$(printf '\\303\\251')\"'t'\"$(printf '\\303\\251')\""},
        {"cut\0here"s, "cut"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(shellQuote(text), quoted) << text;
}

TEST(requestHeaderLines, KeepsTheLinesThatGoOutAsHeaders) {
    // The start line is no header, and the two framing headers are dropped in any letter case
    // because curl frames the body itself; a copied length could contradict what it sends.
    const std::string block = "POST /premiumsms/receiver HTTP/1.1\r\n"
                              "Host: gateway.q-fone.example:8443\r\n"
                              "Content-Length: 512\r\n"
                              "transfer-encoding: chunked\r\n"
                              "Content-Type: text/xml\r\n"
                              "\r\n";
    EXPECT_EQ(requestHeaderLines(block),
              (std::vector<std::string>{"Host: gateway.q-fone.example:8443", "Content-Type: text/xml"}));
    // Lines typed into the header memo: blank lines, LF or CR line ends, and lines that are no
    // header at all (the tester refuses to send those).
    EXPECT_EQ(requestHeaderLines("Host: a:1\n\nX-Trace: on\rX-Empty:\r\n@/etc/passwd\r\nBad Name: x\r\n"
                                 "content-length : 5\r\nno colon\r\n: empty name"),
              (std::vector<std::string>{"Host: a:1", "X-Trace: on", "X-Empty:"}));
    EXPECT_TRUE(requestHeaderLines("").empty());
}

TEST(wireAddress, TakesTheTargetAsItWentOut) {
    struct Case {
        std::string url;
        std::string block;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:80/a b/../c?x={1,2}", "GET /a%20b/../c?x={1,2} HTTP/1.1\r\nHost: h\r\n\r\n",
         "http://127.0.0.1:80/a%20b/../c?x={1,2}"},
        {"HTTPS://h:8443/p", "POST /p HTTP/1.1\r\n", "https://h:8443/p"},
        {"h:8080", "GET / HTTP/1.1\r\n", "http://h:8080/"},
        // Nothing went out: encoded as the tester encodes.
        {"http://h/a b\xc3\xa9?q=\x01", "", "http://h/a%20b%C3%A9?q=%01"},
        {"https://h", "", "https://h/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wireAddress(c.url, c.block), c.address) << c.url;
}

TEST(curlCommand, WritesEveryPartOnOneSafeLine) {
    // curl honours -q only as its first argument; it keeps a curlrc from altering the request.
    // Without --globoff and --path-as-is curl would expand {1,2} and fold "/../" before sending,
    // so the target would differ from the one the tester sent.
    const std::string prefix = "curl -q --globoff --path-as-is --proto '=http,https' --http1.1";
    // curl reads "X-Empty:" as an order to leave that header out, so a header with an empty value
    // has to be written "X-Empty;".
    EXPECT_EQ(
        curlCommand("POST", "https://127.0.0.1:8888/r?a=1&b=2",
                    {"Host: h:8443", "X-Empty:", "User-Agent: t", "Accept: */*", "Content-Type: text/xml"},
                    "<a/>"),
        prefix + " 'https://127.0.0.1:8888/r?a=1&b=2' -H 'Host: h:8443' -H 'X-Empty;' -H 'User-Agent: t' "
                 "-H 'Accept: */*' -H 'Content-Type: text/xml' --data-raw '<a/>'");
    // curl's own lines that the request did not carry are kept out.
    EXPECT_EQ(curlCommand("GET", "http://127.0.0.1/x", {}, std::nullopt),
              prefix + " http://127.0.0.1/x -H User-Agent: -H Accept:");
    // Bytes no argument holds go through printf; an address like an option is not taken for one.
    EXPECT_EQ(
        curlCommand("POST", "-K/etc/passwd", {"User-Agent: t", "Accept: a", "Content-Type: b"},
                    "a\r\n\0%'\\"s),
        "printf 'a\\r\\n\\000%%'\\''\\\\' | " + prefix +
            " --url -K/etc/passwd -H 'User-Agent: t' -H 'Accept: a' -H 'Content-Type: b' --data-binary @-");
    // The method is spelled out with -X only where curl would not choose it: the GET without a
    // body and the POST with one, above, do without it.
    EXPECT_EQ(curlCommand("PUT", "http://h/", {"User-Agent: t", "Accept: a"}, std::nullopt),
              prefix + " -X PUT http://h/ -H 'User-Agent: t' -H 'Accept: a'");
    // A request refused before it went out: the lines it was given, but none the tester refuses.
    TSentRequest refused;
    refused.method = "GET";
    refused.url = "http://h/";
    refused.extraHeaders = "X-A: 1\r\n@/etc/passwd\r\n";
    // With no request block set, the lines come from extraHeaders, and the one that is no header
    // is left out.
    EXPECT_EQ(curlCommandOf(refused), prefix + " http://h/ -H 'X-A: 1' -H User-Agent: -H Accept:");
    // On its own --insecure would let curl accept any certificate; the pin beside it narrows that
    // to a single public key.
    EXPECT_EQ(curlCommand("GET", "https://h/", {"User-Agent: t", "Accept: a"}, std::nullopt,
                          TCurlTls{"qL8y7b+/AbC="}),
              prefix + " --insecure --pinnedpubkey sha256//qL8y7b+/AbC= https://h/ -H 'User-Agent: t' "
                       "-H 'Accept: a'");
}

// ---- The property: the copied command sends what the tester sent ----

struct TRequestCase {
    std::string path;  // after the server's address
    std::string lines; // "Post headers"
    // No value means a GET; an empty string is still a POST, with a body of zero bytes.
    std::optional<std::string> body;
};

// Draws a length from 0 to longest, both included. The alphabet must not be empty, since size() -
// 1 would wrap around. It picks single bytes, not characters, so a two-byte letter in the alphabet
// can leave half of itself in the text.
std::string randomText(std::mt19937& random, const std::string& alphabet, size_t longest) {
    std::uniform_int_distribution<size_t> length(0, longest);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (size_t n = length(random); n > 0; --n)
        text += alphabet[pick(random)];
    return text;
}

std::vector<TRequestCase> generatedRequests() {
    // These fixed cases each aim at one hazard: brace and bracket globs, dot segments, header
    // values that look like options or files, command substitution in the address, bytes that are
    // not UTF-8. "/framed" carries a length of 5 for a body of 11 bytes, and "/empty" tells a POST
    // with an empty body from a GET.
    std::vector<TRequestCase> cases = {
        {"/premiumsms/receiver", "Host: gateway.q-fone.example:8443", "<a>\t</a>'; touch FILE; #"},
        {"/ids?ids={1,2}&id=[1-3]", "", std::nullopt},
        {"/premiumsms/../admin/./x", "X-Dash: -X DELETE\r\nX-At: @/etc/passwd", std::nullopt},
        {"/a b/\xc3\xa9?q=\xe9 $(touch FILE)&r=`touch FILE`",
         "X-Empty:\r\nX-Utf8: \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd", "\xe9t\xe9 latin-1"},
        {"/all", "", allBytes()},
        {"/framed", "Content-Length: 5\r\nTransfer-Encoding: chunked", "hello world"},
        {"/empty", "", ""},
        {"/large", "", std::string(70 * 1024, 'x') + "\r\n"},
        {"/printable", "X-Quote: it's \"here\"", "a=1&b=$HOME;c=`id`"},
    };
    // A fixed seed gives the same cases on each run with the same standard library, so a failure
    // can be repeated. Each draw moves the generator on, so adding or reordering one changes the
    // cases after it.
    std::mt19937 random(20240611);
    const std::string pathBytes = "abc/._-~ %?&=;$`'\"{}[]()!*#@\xc3\xa9\x7f\x01";
    const std::string valueBytes = "abc -@$`'\";&|<>(){}*?~!\\#%\xc3\xa9\xe9\t";
    std::string bodyBytes = allBytes();
    for (int n = 0; n < 12; ++n) {
        TRequestCase c;
        c.path = "/" + randomText(random, pathBytes, 24);
        // Gives 0, 1 or 2 header lines, numbered downwards: for 2 the lines are X-R2 and then
        // X-R1.
        for (int line = static_cast<int>(random() % 3); line > 0; --line)
            c.lines += "X-R" + std::to_string(line) + ": " + randomText(random, valueBytes, 20) + "\r\n";
        // About one case in four stays without a body and so becomes a GET; a drawn body may still
        // have length 0.
        if (random() % 4 != 0)
            c.body = randomText(random, bodyBytes, 300);
        cases.push_back(c);
    }
    return cases;
}

// What the tester sends for a request of the console, and the command it copies for it.
struct TSent {
    std::string bytes;
    std::string command;
    TSentRequest request;
};

// Sends the case through the client, then builds the command from what the client reports about
// that same request, so both halves of the result describe one exchange.
TSent sendAsTheConsole(ScriptedServer& server, const TRequestCase& c) {
    TvtHTTPClient client;
    client.popforcert = false;
    client.useragent.clear();
    client.contentType = "text/xml";
    client.headers.setText(c.lines);
    // The leading "/" of the path is cut off, so the address relies on server.url() to supply it.
    // An empty path would make substr throw.
    const std::string url = server.url() + c.path.substr(1);
    if (c.body)
        (void)client.postData(url, *c.body);
    else
        (void)client.getData(url);
    TSent sent;
    const auto requests = server.requests();
    // If nothing was recorded, bytes stays empty and the caller stops at its own assertion.
    if (!requests.empty())
        sent.bytes = requests.back();
    // The two header texts are different things: first the block of the request as it went out,
    // then the lines typed by the user. The last member, the accepted public key, is empty because
    // this is plain HTTP.
    sent.request = {c.body ? "POST" : "GET", url,    client.ARequestHeaders.text(),
                    client.headers.text(),   c.body, {}};
    sent.command = curlCommandOf(sent.request);
    return sent;
}

TEST(curlCommand, RunBySeveralShellsSendsWhatTheTesterSent) {
    // Proxy settings of the machine could lead the requests away from the local server.
    const ScopedEnv noProxy("http_proxy", std::nullopt);
    const ScopedEnv noProxyUpper("HTTP_PROXY", std::nullopt);
    const ScopedEnv noAllProxy("ALL_PROXY", std::nullopt);
    const ScopedEnv noCurlrc("CURL_HOME", "/nonexistent");
    const TempDir folder;
    for (const auto& c : generatedRequests()) {
        // The test counts on this exchange being played again for each connection: once for the
        // tester, then once for each shell.
        ScriptedServer server(
            {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
              script::close()}});
        const TSent sent = sendAsTheConsole(server, c);
        ASSERT_FALSE(sent.bytes.empty()) << c.path;
        const std::string& command = sent.command;
        // Stricter than the check on a single quoted word: here a line feed is refused too, so the
        // command can be pasted as one line.
        EXPECT_TRUE(std::all_of(command.begin(), command.end(), [](char ch) {
            return ch >= 0x20 && ch < 0x7F;
        })) << command;
        for (const auto& shell : shells()) {
            const size_t before = server.requests().size();
            const TRun run = runIn(shell, command, folder.path());
            EXPECT_EQ(run.status, 0) << shell << ": " << command;
            const auto requests = server.requests();
            // The count has to be checked before the bytes: if the command sent nothing, back()
            // would still be the earlier request, and the comparison below would pass for the
            // wrong reason.
            ASSERT_EQ(requests.size(), before + 1) << shell << ": " << command;
            EXPECT_EQ(requests.back(), sent.bytes) << shell << ": " << command;
            EXPECT_EQ(run.out, "ok") << shell << ": " << command;
            EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << shell << ": " << command;
        }
    }
}

// ---- TLS as the user decided ----

TEST(curlCommand, AcceptsTheCertificateTheUserAcceptedAndNoOther) {
    const ScopedEnv noProxy("https_proxy", std::nullopt);
    const ScopedEnv noProxyUpper("HTTPS_PROXY", std::nullopt);
    const ScopedEnv noAllProxy("ALL_PROXY", std::nullopt);
    const TestCertificates& certificates = TestCertificates::shared();
    int asked = 0;
    // Plays a user who presses Continue on each dialog, and counts them. The lambda holds a
    // reference to asked, which therefore has to be declared before the hook.
    const ScopedDialogHook accept([&](const InternetErrorDialogRequest&) {
        ++asked;
        InternetErrorDialogAnswer answer;
        answer.accepted = true;
        return answer;
    });
    // The ways a certificate gets accepted here: by an answer in the dialog, by a fingerprint
    // pinned on the client, by a fingerprint trusted for one host and port, or by a chain that
    // verifies against an added root.
    enum class How { Dialog, Pinned, Trusted, Verified };
    struct Case {
        const char* name;
        std::filesystem::path cert;
        std::filesystem::path key;
        How how;
    };
    // Trust is kept for the rest of the process: the verified case comes last.
    const std::vector<Case> cases = {
        {"unknown issuer, Continue", certificates.untrustedCert, certificates.untrustedKey, How::Dialog},
        {"wrong name, Continue", certificates.wrongNameCert, certificates.wrongNameKey, How::Dialog},
        {"pinned", certificates.untrustedCert, certificates.untrustedKey, How::Pinned},
        {"trusted for the session", certificates.expiredCert, certificates.expiredKey, How::Trusted},
        {"verified", certificates.serverCert, certificates.serverKey, How::Verified},
    };
    const TempDir folder;
    for (const auto& c : cases) {
        ScriptedServer server(
            {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
              script::close()}},
            c.cert, c.key);
        TvtHTTPClient client;
        client.popforcert = true;
        const std::string fingerprint = TestCertificates::sha256Fingerprint(c.cert);
        if (c.how == How::Pinned)
            client.pinnedCertificates = {fingerprint};
        // This trust is given for a host and port, so it can be set up only once the server has
        // its port.
        if (c.how == How::Trusted)
            InternetTrustCertificate(fingerprint, "127.0.0.1:" + std::to_string(server.port()));
        if (c.how == How::Verified) {
            ASSERT_TRUE(InternetAddTrustedRootsFile(certificates.caCert.string()));
        }
        // The hook lives through the whole loop, so the count starts again for each case: one
        // dialog is expected for How::Dialog and none for the others.
        asked = 0;
        (void)client.getData(server.url("/tls"));
        EXPECT_EQ(asked, c.how == How::Dialog ? 1 : 0) << c.name;
        ASSERT_EQ(server.requests().size(), 1u) << c.name << ": " << client.errormessage;
        const std::string command = curlCommandOf({"GET",
                                                   server.url("/tls"),
                                                   client.ARequestHeaders.text(),
                                                   {},
                                                   std::nullopt,
                                                   client.acceptedPublicKey});
        // A verified certificate leaves no accepted key, so the command must not loosen curl's own
        // check. It is not run here, because curl would judge the server by its own roots and not
        // by the one added to the client.
        if (c.how == How::Verified) {
            EXPECT_TRUE(client.acceptedPublicKey.empty()) << c.name;
            EXPECT_EQ(command.find("--insecure"), std::string::npos) << command;
            continue;
        }
        ASSERT_FALSE(client.acceptedPublicKey.empty()) << c.name;
        const std::string pin = "--insecure --pinnedpubkey sha256//" + client.acceptedPublicKey + " ";
        // Has to stop the test on failure: the replace further down uses the position of the pin
        // and would throw if it were not found.
        ASSERT_NE(command.find(pin), std::string::npos) << command;
        const TRun run = runIn("sh", command, folder.path());
        EXPECT_EQ(run.status, 0) << c.name << ": " << command;
        ASSERT_EQ(server.requests().size(), 2u) << c.name << ": " << command;
        // Entry 0 is the client's request, entry 1 the one curl sent.
        EXPECT_EQ(server.requests()[1], server.requests()[0]) << c.name;
        // Any other key is refused.
        std::string other = command;
        other.replace(other.find(pin), pin.size(),
                      "--insecure --pinnedpubkey sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= ");
        // curl exits with 90 when the server's key does not match the pin. The count staying at 2
        // shows that it gave up before sending the request.
        EXPECT_EQ(runIn("sh", other, folder.path()).status, 90) << c.name << ": " << other;
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
    }
}

// ---- Reading a command back ----

TEST(parseCurlCommand, PastesBackWhatWasCopied) {
    for (const auto& c : generatedRequests()) {
        TSentRequest request;
        request.method = c.body ? "POST" : "GET";
        request.url = "http://127.0.0.1:8080/x?a=b";
        // User-Agent and Accept are given so that the command needs no options to switch off
        // curl's own lines.
        request.requestHeaders = "X HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nAccept: a\r\n" + c.lines;
        request.body = c.body;
        // The body with all byte values is copied as a printf pipe, so this form has to be read
        // back as well.
        const TCurlPaste paste = parseCurlCommand(curlCommandOf(request), {});
        ASSERT_TRUE(paste.request) << paste.error << "\n" << curlCommandOf(request);
        EXPECT_EQ(paste.request->method, request.method);
        // Address and header lines are compared with what the helpers used for writing return, so
        // this checks the round trip; the values themselves are fixed by the tables of those
        // helpers.
        EXPECT_EQ(paste.request->url, wireAddress(request.url, request.requestHeaders));
        EXPECT_EQ(paste.request->headerLines, requestHeaderLines(request.requestHeaders));
        EXPECT_EQ(paste.request->body, request.body);
    }
}

TEST(parseCurlCommand, ReadsTheOptionsOfHandWrittenCommands) {
    struct Case {
        std::string command;
        TCurlRequest request;
    };
    // Takes the place of the disk: body.xml has content, and any other name counts as unreadable.
    const auto read = [](const std::string& path) -> std::optional<std::string> {
        if (path == "body.xml")
            return "<from-file/>\n";
        return std::nullopt;
    };
    // Several -d values are joined with "&", and --data-raw takes "@y" as text, which gives
    // "x=1&@y". With -G the data moves into the query: "?x=0" becomes "?x=0&a=1&b=2" and the
    // method stays GET. In -sSXPOST the letters s and S take no value, and X takes the rest.
    // "Accept:" only switches a curl header off and yields no line, while "X-Empty;" yields
    // "X-Empty:". The printf text becomes six bytes: a, zero, b, CR, LF and %.
    const std::vector<Case> cases = {
        {"curl http://h/", {"GET", "http://h/", {}, std::nullopt, {}}},
        {"curl -X POST --url 'http://h/a b' -H 'X-A: 1' -H \"X-B: \\\"2\\\"\" -d 'x=1' --data-raw @y",
         {"POST", "http://h/a b", {"X-A: 1", "X-B: \"2\""}, "x=1&@y", {}}},
        {"curl \\\n  -sSXPOST \\\r\n  http://h/ \\\n  --data-binary @body.xml",
         {"POST", "http://h/", {}, "<from-file/>\n", "body.xml"}},
        {"curl -G -d a=1 --data b=2 'http://h/p?x=0'",
         {"GET", "http://h/p?x=0&a=1&b=2", {}, std::nullopt, {}}},
        {"curl -u user:secret -A agent -e 'http://r/;auto' -b 'k=v; j=w' http://h/",
         {"GET",
          "http://h/",
          {"Authorization: Basic dXNlcjpzZWNyZXQ=", "User-Agent: agent", "Referer: http://r/",
           "Cookie: k=v; j=w"},
          std::nullopt,
          {}}},
        {"curl http://h/ -H 'Accept:' -H 'X-Empty;' -HX-C:3",
         {"GET", "http://h/", {"X-Empty:", "X-C:3"}, std::nullopt, {}}},
        {"curl $'http://h/\\x41\\u00e9' -H $'X: a\\tb'",
         {"GET", "http://h/A\xc3\xa9", {"X: a\tb"}, std::nullopt, {}}},
        {"printf 'a\\000b\\r\\n%%' | /usr/bin/curl -q http://h/ --data-binary @-",
         {"POST", "http://h/", {}, "a\0b\r\n%"s, {}}},
        {"curl http://h/ # a comment -X PUT", {"GET", "http://h/", {}, std::nullopt, {}}},
        // A '#' starts a comment only at the start of a word.
        {"curl http://h/page#top -H X-Tag:a#b -d x#y",
         {"POST", "http://h/page#top", {"X-Tag:a#b"}, "x#y", {}}},
        {"curl http://h/ -d x\t#y", {"POST", "http://h/", {}, "x", {}}},
        // What a shell would expand, quoted or where no shell expands it.
        {"curl 'http://h/{a,b}?q=*&r=[1]' -d a~b -d '~c' -d \\~d -d \"{e,f}\" -H \"X: ~*?\"",
         {"POST", "http://h/{a,b}?q=*&r=[1]", {"X: ~*?"}, "a~b&~c&~d&{e,f}", {}}},
        {"curl http://h/{}x{y} -d a,b -d ''~", {"POST", "http://h/{}x{y}", {}, "a,b&~", {}}},
    };
    for (const auto& c : cases) {
        const TCurlPaste paste = parseCurlCommand(c.command, read);
        ASSERT_TRUE(paste.request) << c.command << ": " << paste.error;
        EXPECT_EQ(paste.request->method, c.request.method) << c.command;
        EXPECT_EQ(paste.request->url, c.request.url) << c.command;
        EXPECT_EQ(paste.request->headerLines, c.request.headerLines) << c.command;
        EXPECT_EQ(paste.request->body, c.request.body) << c.command;
        // The file name is kept beside the content read from it; for a body given on the command
        // line it stays empty.
        EXPECT_EQ(paste.request->bodyFile, c.request.bodyFile) << c.command;
    }
}

TEST(parseCurlCommand, NamesEverythingItWillNotTake) {
    // Each command is paired with fragments its error has to contain. An option used twice is
    // named once, in the order of first use, and "curl -X" shows that several complaints are
    // gathered into one message.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"curl --compressed -F a=b -x proxy http://h/ --compressed", {"--compressed, -F, -x"}},
        {"curl -d @secret http://h/", {"-d @secret", "only --data-binary @file"}},
        {"curl --data-binary @missing http://h/", {"@missing (the file cannot be read)"}},
        {"curl -H @/etc/passwd http://h/", {"-H @/etc/passwd"}},
        {"curl -b cookies.txt http://h/", {"cookie files are not read"}},
        {"curl \"$HOME\" http://h/", {"variable"}},
        {"curl http://h/; touch FILE", {"';'"}},
        {"curl $(id) http://h/", {"$(...)"}},
        {"curl `id`", {"`"}},
        {"curl 'http://h/", {"not closed"}},
        {"curl -X", {"-X without its value", "no address"}},
        {"curl ~/x http://h/", {"words the shell would expand (quote them to send them as written): ~/x"}},
        {"curl http://h/*.xml", {"expand", ": http://h/*.xml"}},
        {"curl 'http://h/'?a=1", {"expand", ": 'http://h/'?a=1"}},
        {"curl http://h/[1-3] -d {a,b} -H X:{1..3}", {"expand", ": http://h/[1-3], {a,b}, X:{1..3}"}},
        {"curl http://a/ http://b/", {"more than one address"}},
        {"wget http://h/", {"no curl command"}},
        {"cat x | curl http://h/", {"no curl command"}},
        {"", {"no curl command"}},
    };
    for (const auto& [command, words] : cases) {
        // No reader is passed, so a file after --data-binary counts as unreadable.
        const TCurlPaste paste = parseCurlCommand(command, {});
        EXPECT_FALSE(paste.request) << command;
        for (const auto& word : words)
            EXPECT_NE(paste.error.find(word), std::string::npos) << command << ": " << paste.error;
    }
}

TEST(isCurlCommandLine, TellsACommandFromAnAddress) {
    // The program name may have a path before it or follow a printf pipe, but it needs something
    // after it: "curl" alone is not taken as a command, and "curl.example/x" is a host.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"curl http://h/", true},
        {"  curl -u user:secret 'http://h/a b'", true},
        {"/usr/bin/curl -s http://h/", true},
        {"printf 'x' | curl --data-binary @- http://h/", true},
        {"curl", false},
        {"http://h/curl", false},
        {"https://127.0.0.1:8888/premiumsms/receiver", false},
        {"curl.example/x", false},
        {"", false},
    };
    for (const auto& [text, command] : cases)
        EXPECT_EQ(isCurlCommandLine(text), command) << text;
}

TEST(postDataFit, SaysWhatTheLinesOfPostDataChange) {
    struct Case {
        std::string body;
        bool lost;
        std::string change;
    };
    // Lines that all end in CR LF pass unchanged, even with bytes that are not UTF-8. "a\nb" needs
    // two changes, named in one sentence. The zero byte is counted from 1, so after "ab" it is
    // byte 3, and it is the only thing reported although that body also has a bare LF.
    const std::vector<Case> cases = {
        {"", false, ""},
        {"a\r\nb\r\n", false, ""},
        {"\r\n", false, ""},
        {"\xff\xfe\r\n", false, ""},
        {"a=1", false, "a CR LF added at its end"},
        {"a\nb\n", false, "its 2 line ends made CR LF"},
        {"a\rb\r\n", false, "its line end made CR LF"},
        {"a\nb", false, "its line end made CR LF and a CR LF added at its end"},
        {"ab\0c\n"s, true, "a zero byte at byte 3, where \"Post data\" would end it"},
    };
    for (const Case& c : cases) {
        const TPostDataFit fit = postDataFit(c.body);
        EXPECT_EQ(fit.lost, c.lost) << c.body;
        EXPECT_EQ(fit.change, c.change) << c.body;
    }
}

TEST(withoutOwnLines, DropsOneEqualLineForEachOwnLine) {
    // Names match in any letter case and blanks around the value do not count, so "user-agent:  U
    // " equals "User-Agent: U". One own Content-Type line removes one of the two equal ones, and
    // an own line without a match, such as Accept, has no effect.
    EXPECT_EQ(withoutOwnLines(
                  {"Host: h", "user-agent:  U ", "X: 1", "Content-Type: text/xml", "Content-Type: text/xml"},
                  {"User-Agent: U", "Content-Type: text/xml", "Accept: */*"}),
              (std::vector<std::string>{"Host: h", "X: 1", "Content-Type: text/xml"}));
    // A line of the same name with another value is the user's own.
    EXPECT_EQ(withoutOwnLines({"User-Agent: mine", "Accept: text/xml", "Content-Type: text/xml"},
                              {"User-Agent: U", "Accept: */*", "Content-Type: text/xml"}),
              (std::vector<std::string>{"User-Agent: mine", "Accept: text/xml"}));
}

} // namespace
