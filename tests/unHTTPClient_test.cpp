#include "Library/unHTTPClient.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Collects every report text of a client.
struct TReports {
    std::vector<std::string> texts;
    void attach(TvtHTTPClient& client) {
        client.onReport = [this](const std::string& info) {
            texts.push_back(info);
        };
    }
};

// ---- error texts ----------------------------------------------------------------

struct ErrorCase {
    uint16_t code;
    const char* text;
};

TEST(internetError, NamesTheCodeOrSaysNothing) {
    const std::vector<ErrorCase> cases = {
        {12001, "ERROR_INTERNET_OUT_OF_HANDLES"},
        {12002, "ERROR_INTERNET_TIMEOUT"},
        {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED"},
        {12017, "ERROR_INTERNET_OPERATION_CANCELLED"},
        {12028, "ERROR_INTERNET_ITEM_NOT_FOUND"},
        {12029, "Cannot connect to host"},
        {12030, "ERROR_INTERNET_CONNECTION_ABORTED"},
        {12034, "ERROR_INTERNET_NEED_UI"},
        {12036, "ERROR_INTERNET_HANDLE_EXISTS"},
        {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
        {12044, "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED"},
        {12045, "ERROR_INTERNET_INVALID_CA"},
        {12048, "ERROR_INTERNET_REDIRECT_SCHEME_CHANGE"},
        {12110, "ERROR_FTP_TRANSFER_IN_PROGRESS"},
        {12111, "ERROR_FTP_DROPPED"},
        {12130, "ERROR_GOPHER_PROTOCOL_ERROR"},
        {12138, "ERROR_GOPHER_UNKNOWN_LOCATOR"},
        {12150, "ERROR_HTTP_HEADER_NOT_FOUND"},
        {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
        {12160, "ERROR_HTTP_NOT_REDIRECTED"},
        // not in the list
        {0, ""},
        {122, ""},
        {12000, ""},
        {12035, ""},
        {12049, ""},
        {12109, ""},
        {12139, ""},
        {12161, ""},
        {65535, ""},
    };
    for (const ErrorCase& c : cases)
        EXPECT_EQ(internetError(c.code), c.text) << c.code;
}

TEST(internetError, KnowsSixtyNineCodes) {
    int known = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code)
        if (!internetError(static_cast<uint16_t>(code)).empty())
            ++known;
    EXPECT_EQ(known, 69);
}

// ---- status texts ---------------------------------------------------------------

class StatusCallback : public ::testing::Test {
protected:
    void SetUp() override { reports.attach(client); }
    void notify(uint32_t status, void* info = nullptr) {
        InternetStatusCallback(nullptr, reinterpret_cast<uintptr_t>(&client), status, info, 0);
    }
    TvtHTTPClient client;
    TReports reports;
};

TEST_F(StatusCallback, SaysNothingUnlessAsked) {
    notify(20);
    char host[] = "example.test";
    notify(10, host);
    EXPECT_TRUE(reports.texts.empty());
    EXPECT_EQ(client.infomessage, "");
}

struct StatusCase {
    uint32_t status;
    const char* text;
};

TEST_F(StatusCallback, ReportsTheTextBehindItsNumber) {
    client.reportwininet = true;
    const std::vector<StatusCase> cases = {
        {20, "[WININET] 20 Connecting to the server."},
        {21, "[WININET] 21 Connected to the server."},
        {30, "[WININET] 30 Sending a request to the server."},
        {31, "[WININET] 31 Request sent to the server."},
        {40, "[WININET] 40 Waiting for response from server."},
        {41, "[WININET] 41 Received a response from the server."},
        {42, "[WININET] 42 Not implemented."},
        {43, "[WININET] 43 Not implemented."},
        {50, "[WININET] 50 Connection to the server is being closed."},
        {51, "[WININET] 51 Connection to the server has been closed."},
        {60, "[WININET] 60 InternetConnect has created a new handle."},
        {70, "[WININET] 70 The handle is closing."},
        {100, "[WININET] 100 Asynchronous operation has completed."},
        {120, "[WININET] 120 Received an intermediate status code message from the server."},
        {12, "[WININET] 12 Unknown status"},
        {0, "[WININET] 0 Unknown status"},
        {4294967295u, "[WININET] 4294967295 Unknown status"},
    };
    for (const StatusCase& c : cases) {
        reports.texts.clear();
        notify(c.status);
        EXPECT_EQ(reports.texts, std::vector<std::string>{c.text});
    }
    EXPECT_EQ(client.infomessage, "[WININET] 4294967295 Unknown status");
}

TEST_F(StatusCallback, AppendsTheTextItIsGiven) {
    client.reportwininet = true;
    char host[] = "example.test";
    char address[] = "127.0.0.1";
    char location[] = "http://127.0.0.1:8080/next";
    notify(10, host);
    notify(11, address);
    notify(110, location);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{
                                 "[WININET] 10 Attempting to resolve IP address of name: example.test",
                                 "[WININET] 11 Successfully resolved the IP address of: 127.0.0.1",
                                 "[WININET] 110 An HTTP request is redirecting the request to: "
                                 "http://127.0.0.1:8080/next",
                             }));
}

TEST_F(StatusCallback, StateChangeNamesOneStateOnly) {
    client.reportwininet = true;
    const std::string first = "[WININET] 200 Moved between a secure (HTTPS) and nonsecure (HTTP) site. "
                              "lpvStatusInformation points to a DWORD containing one or more of the "
                              "following flags:";
    const std::vector<std::pair<uint32_t, std::string>> states = {
        {1, "Connected (i.e. not disconnected)"},
        {2, "Disconnected - no network connection could be established.);"},
        {16, "Disconnected by user request."},
        {256, "No network requests are being made by WinInet."},
        {512, "Network requests are being made by WinInet."},
    };
    for (const auto& [value, text] : states) {
        reports.texts.clear();
        uint32_t state = value;
        notify(200, &state);
        EXPECT_EQ(reports.texts, (std::vector<std::string>{first, "[WININET] 200 " + text}));
    }
    for (uint32_t value : {0u, 3u, 4u, 768u}) {
        reports.texts.clear();
        uint32_t state = value;
        notify(200, &state);
        EXPECT_EQ(reports.texts, std::vector<std::string>{first}) << value;
    }
}

TEST_F(StatusCallback, IgnoresAHandleWithoutClient) {
    client.reportwininet = true;
    InternetStatusCallback(nullptr, 0, 20, nullptr, 0);
    EXPECT_TRUE(reports.texts.empty());
}

} // namespace
