/*
 * Checks the wording a user sees about an HTTP request: sizes, the line for a finished or failed
 * exchange, the advice for an error code, and the text shown while waiting. The exchanges are
 * invented, so no server is contacted: answer() or failure() builds the facts, small wrappers
 * change one aspect of a copy, and describeOutcome turns the result into a text and a tone.
 * Expected texts are compared whole, except for failureSentence, where a fragment is enough.
 */
#include "Library/unOutcome.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/wininet.h"

namespace {

TEST(ByteSizeText, BytesThenKibibytesThenMebibytesWithOneDecimal) {
    // The unit depends on the rounded figure, not on the raw count: 1048524 / 1024 = 1023.949
    // still prints as 1023.9 KiB, but one byte more gives 1023.9502, which would round to 1024.0
    // and so must move on to MiB.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0 bytes"},          {1, "1 byte"},          {68, "68 bytes"},  {1023, "1023 bytes"},
        {1024, "1.0 KiB"},       {1536, "1.5 KiB"},      {1075, "1.0 KiB"}, // 1.0498 rounds down
        {1076, "1.1 KiB"},                                                  // 1.0508 rounds up
        {1048524, "1023.9 KiB"}, // the largest that still reads in KiB
        {1048575, "1.0 MiB"},    // would read 1024.0 KiB
        {1572864, "1.5 MiB"},    {52428800, "50.0 MiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(byteSizeText(bytes), text) << bytes;
}

TExchangeFacts answer(const std::string& headers, uint64_t bodyBytes, int64_t elapsedMs) {
    TExchangeFacts facts;
    facts.responseHeaders = headers;
    facts.bodyBytes = bodyBytes;
    facts.elapsedMs = elapsedMs;
    facts.host = "127.0.0.1";
    facts.port = "8080";
    return facts;
}

TExchangeFacts withCode(TExchangeFacts facts, int32_t code, const std::string& text) {
    facts.errorcode = code;
    facts.errormessage = text;
    return facts;
}

// Empty headers and no body stand for an exchange that got no answer, so the expected line opens
// with the error instead of a status.
TExchangeFacts failure(int32_t code, const std::string& text, int64_t elapsedMs) {
    return withCode(answer("", 0, elapsedMs), code, text);
}

// Sets the flag alone and leaves the error code as it was, so a row can pair a cancel with code
// 12017, with code 0 or with a complete body.
TExchangeFacts cancelled(TExchangeFacts facts) {
    facts.cancelled = true;
    return facts;
}

// The separator is a middle dot in UTF-8 between two spaces; the escapes keep its bytes
// independent of the encoding the source is saved in.
const std::string Dot = " \xC2\xB7 ";

TExchangeFacts speaksHttps(TExchangeFacts facts) {
    facts.serverSpeaksHttps = true;
    return facts;
}

TEST(DescribeOutcome, StatusTimeAndSizeOrWhatWentWrong) {
    struct Case {
        const char* name;
        TExchangeFacts facts;
        std::string text;
        TOutcomeTone tone;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 68\r\n\r\n";
    // The lower-case name and the double space are deliberate: the length must be found whatever
    // the case and padding. 4096 announced against 1024 received gives "1.0 KiB of 4.0 KiB".
    const std::string cut = "HTTP/1.1 200 OK\r\ncontent-length:  4096\r\n\r\n";
    // Without an announced length there is no total to compare with, so a cut chunked body reads
    // "10 bytes received", and it takes an error code to show that it broke.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // When a status line arrived it leads the text, and its class sets the tone: 2xx success, 304
    // redirect, 4xx and 5xx failure. An incomplete body turns even a 200 into a failure. A cancel
    // that comes after the whole body (68 of 68 bytes) changes nothing, and a cancel without a
    // recorded code is still reported as 12017.
    const std::vector<Case> cases = {
        {"ok", answer(ok, 68, 12), "200 OK" + Dot + "12 ms" + Dot + "68 bytes", TOutcomeTone::Success},
        {"large", answer("HTTP/1.1 201 Created\r\n\r\n", 3 * 1024 * 1024, 950),
         "201 Created" + Dot + "950 ms" + Dot + "3.0 MiB", TOutcomeTone::Success},
        {"redirect", answer("HTTP/1.1 304 Not Modified\r\n\r\n", 0, 3),
         "304 Not Modified" + Dot + "3 ms" + Dot + "0 bytes", TOutcomeTone::Redirect},
        {"badRequest", answer("HTTP/1.1 400 Bad Request\r\n\r\n", 60, 5),
         "400 Bad Request" + Dot + "5 ms" + Dot + "60 bytes", TOutcomeTone::Failure},
        {"missing", answer("HTTP/1.1 404 Not Found\r\n\r\n", 9, 4),
         "404 Not Found" + Dot + "4 ms" + Dot + "9 bytes", TOutcomeTone::Failure},
        {"noReason", answer("HTTP/1.1 503\r\n\r\n", 0, 7), "503" + Dot + "7 ms" + Dot + "0 bytes",
         TOutcomeTone::Failure},
        // A response without Content-Length records 12150; that is no failure.
        {"noLength", withCode(answer(chunked, 5, 2), 12150, "ERROR_HTTP_HEADER_NOT_FOUND"),
         "200 OK" + Dot + "2 ms" + Dot + "5 bytes", TOutcomeTone::Success},
        {"bodyCut", answer(cut, 1024, 5),
         "200 OK" + Dot + "5 ms" + Dot + "1.0 KiB of 4.0 KiB" + Dot +
             "The connection broke before the end of the body: check the server's log.",
         TOutcomeTone::Failure},
        {"cancelledInTheBody", cancelled(answer(cut, 1024, 5)),
         "200 OK" + Dot + "5 ms" + Dot + "1.0 KiB of 4.0 KiB" + Dot + "Cancelled before the end of the body.",
         TOutcomeTone::Failure},
        {"cancelledInAChunkedBody",
         cancelled(withCode(answer(chunked, 10, 5), 12017, "ERROR_INTERNET_OPERATION_CANCELLED")),
         "200 OK" + Dot + "5 ms" + Dot + "10 bytes received" + Dot + "Cancelled before the end of the body.",
         TOutcomeTone::Failure},
        {"chunkedBodyBroke", withCode(answer(chunked, 10, 5), 12031, "ERROR_INTERNET_CONNECTION_RESET"),
         "200 OK" + Dot + "5 ms" + Dot + "10 bytes received" + Dot + "12031 ERROR_INTERNET_CONNECTION_RESET" +
             Dot + "The connection broke before the end of the body: check the server's log.",
         TOutcomeTone::Failure},
        {"bodyStalled", withCode(answer(cut, 1024, 30100), 12002, "ERROR_INTERNET_TIMEOUT"),
         "200 OK" + Dot + "30100 ms" + Dot + "1.0 KiB of 4.0 KiB" + Dot + "12002 ERROR_INTERNET_TIMEOUT" +
             Dot + "The body stopped: nothing more came within the timeout (30 s); check the server's log.",
         TOutcomeTone::Failure},
        {"cancelledTooLate", cancelled(answer(ok, 68, 12)), "200 OK" + Dot + "12 ms" + Dot + "68 bytes",
         TOutcomeTone::Success},
        {"cancelled",
         cancelled(failure(ERROR_INTERNET_OPERATION_CANCELLED, "ERROR_INTERNET_OPERATION_CANCELLED", 1250)),
         "12017 ERROR_INTERNET_OPERATION_CANCELLED" + Dot + "1250 ms" + Dot +
             "Cancelled. The request is not sent again (the server may already have it).",
         TOutcomeTone::Failure},
        {"cancelledBeforeARecord", cancelled(failure(0, "", 80)),
         "12017 ERROR_INTERNET_OPERATION_CANCELLED" + Dot + "80 ms" + Dot +
             "Cancelled. The request is not sent again (the server may already have it).",
         TOutcomeTone::Failure},
        {"refused", failure(12029, "Cannot connect to host", 3),
         "12029 Cannot connect to host" + Dot + "3 ms" + Dot +
             "Nothing listens on 127.0.0.1:8080: check the host and the port, and that the server is "
             "running.",
         TOutcomeTone::Failure},
        {"timeout", failure(12002, "ERROR_INTERNET_TIMEOUT", 30004),
         "12002 ERROR_INTERNET_TIMEOUT" + Dot + "30004 ms" + Dot +
             "No answer within the timeout (30 s): check that 127.0.0.1:8080 is the right server and that it "
             "is not stuck.",
         TOutcomeTone::Failure},
        {"httpsServerAskedInClearText", speaksHttps(failure(12031, "ERROR_INTERNET_CONNECTION_RESET", 4)),
         "12031 ERROR_INTERNET_CONNECTION_RESET" + Dot + "4 ms" + Dot +
             "The server at 127.0.0.1:8080 speaks HTTPS: ask it with https://.",
         TOutcomeTone::Failure},
        {"nothingSetUp", failure(0, "", 1),
         "No answer" + Dot + "1 ms" + Dot +
             "The request could not be set up: check the address; the status line says more.",
         TOutcomeTone::Failure},
    };
    for (const Case& c : cases) {
        const TOutcome outcome = describeOutcome(c.facts);
        EXPECT_EQ(outcome.text, c.text) << c.name;
        EXPECT_EQ(outcome.tone, c.tone) << c.name;
    }
}

TEST(FailureSentence, SaysWhatHappenedAndWhatToCheck) {
    // Each row gives a fragment that must occur somewhere in the sentence, so the words around it
    // may change. The last two rows keep apart a server that asks for a client certificate and a
    // chosen certificate that fails to load.
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {ERROR_INTERNET_NAME_NOT_RESOLVED, "The name gw.example does not resolve"},
        {ERROR_INTERNET_CONNECTION_RESET, "broke before the answer was complete"},
        {ERROR_HTTP_INVALID_SERVER_RESPONSE,
         "not HTTP: is gw.example:443 an https server asked with http://?"},
        {ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "a plain http server asked with https://?"},
        {ERROR_INTERNET_INVALID_CA, "certificate was refused"},
        {ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, "asks for a client certificate"},
        {ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP, "chosen client certificate could not be loaded"},
    };
    for (const auto& [code, words] : cases)
        EXPECT_NE(failureSentence(code, "gw.example", "443", 30).find(words), std::string::npos) << code;
}

TEST(RequestWait, SaysWhatTheRequestWaitsFor) {
    // One object takes the whole sequence, because text() depends on what was reported before; the
    // order of the reports matters. The elapsed milliseconds are passed in, so no clock is
    // involved.
    TRequestWait wait;
    EXPECT_EQ(wait.text(0), "Starting the request" + Dot + "0.0 s");
    wait.report("Initializing wininet");
    wait.report("Connecting to 127.0.0.1 on port 8080");
    // The address can come only from the "Connecting to" report, as the test supplies it nowhere
    // else before this. 1260 ms is rounded to 1.3 s.
    EXPECT_EQ(wait.text(1260), "Waiting for 127.0.0.1:8080 to answer" + Dot + "1.3 s");
    wait.report("Download error: 12045 (ERROR_INTERNET_INVALID_CA)");
    // An error report does not end the wait: the sentence stays and gains the code as a suffix.
    EXPECT_EQ(wait.text(2000),
              "Waiting for 127.0.0.1:8080 to answer, after 12045 (ERROR_INTERNET_INVALID_CA)" + Dot +
                  "2.0 s");
    wait.report("Opened: http://127.0.0.1:8080/");
    wait.report("Request headers read");
    // Once the headers are read, the body phase begins and the earlier error is no longer
    // mentioned.
    EXPECT_EQ(wait.text(2100), "Receiving the body from 127.0.0.1:8080" + Dot + "2.1 s");
    wait.report("Downloaded 2097152 bytes (50%)");
    // 2097152 / 1048576 = 2.0 MiB; the percentage in the report is left out of the text.
    EXPECT_EQ(wait.text(3000), "Receiving the body from 127.0.0.1:8080: 2.0 MiB so far" + Dot + "3.0 s");
}

} // namespace
