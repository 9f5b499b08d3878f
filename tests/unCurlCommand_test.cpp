#include "Library/unCurlCommand.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What bash makes of `word` as one argument, read back through printf.
std::string bashArgument(const std::string& word) {
    const std::string command = "bash -c " + shellQuote("printf %s " + word);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "<popen failed>";
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(shellQuote, ChoosesTheSimplestFormThatKeepsTheLineOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"https://127.0.0.1:8888/premiumsms/receiver", "https://127.0.0.1:8888/premiumsms/receiver"},
        {"Host: x", "'Host: x'"},
        {"it's", "'it'\\''s'"},
        {"a\r\nb", "$'a\\r\\nb'"},
        {"tab\there 'q' \\", "$'tab\\there \\'q\\' \\\\'"},
        {std::string("\x01\x7f", 2), "$'\\x01\\x7f'"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(shellQuote(text), quoted) << text;
}

TEST(shellQuote, BashGetsBackTheExactBytes) {
    const std::vector<std::string> texts = {
        "plain",
        "with space and 'single' and \"double\" quotes",
        "$HOME `id` $(id) !! * ? [a] ~ # ; & | < >",
        "<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b/>\r\n</a>\r\n",
        "back\\slash\\ at the end\\",
        "\x1b[31m bell\x07 del\x7f",
        "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88 \xe2\x82\xac",
        "\\x41 stays as typed",
    };
    for (const auto& text : texts)
        EXPECT_EQ(bashArgument(shellQuote(text)), text) << shellQuote(text);
}

TEST(requestHeaderLines, LeavesOutTheRequestLineEmptyLinesAndContentLength) {
    const std::string block = "POST /premiumsms/receiver HTTP/1.1\r\n"
                              "Host: gateway.q-fone.example:8443\r\n"
                              "content-length : 512\r\n"
                              "Content-Type: text/xml\r\n"
                              "\r\n";
    EXPECT_EQ(requestHeaderLines(block),
              (std::vector<std::string>{"Host: gateway.q-fone.example:8443", "Content-Type: text/xml"}));
    // Lines typed into the header memo: no request line, blank lines, LF or CR line ends.
    EXPECT_EQ(requestHeaderLines("Host: a:1\n\nX-Trace: on\rX-Empty:\r\n"),
              (std::vector<std::string>{"Host: a:1", "X-Trace: on", "X-Empty:"}));
    EXPECT_TRUE(requestHeaderLines("").empty());
}

TEST(curlCommand, NamesTheMethodAddressHeadersAndBody) {
    EXPECT_EQ(curlCommand("POST", "https://127.0.0.1:8888/r?a=1&b=2", {"Host: h:8443", "X-Empty:"},
                          "<a>\r\n</a>\r\n"),
              "curl -X POST 'https://127.0.0.1:8888/r?a=1&b=2' -H 'Host: h:8443' -H 'X-Empty;' "
              "--data-raw $'<a>\\r\\n</a>\\r\\n'");
    EXPECT_EQ(curlCommand("GET", "http://127.0.0.1/x", {}, std::nullopt), "curl -X GET http://127.0.0.1/x");
    // An empty POST body is still sent as one; an address like an option is not taken for one.
    EXPECT_EQ(curlCommand("POST", "-K/etc/passwd", {}, ""), "curl -X POST --url -K/etc/passwd --data-raw ''");
}

} // namespace
