#pragma once

#include <string>
#include <string_view>

namespace gatewaysim {

/// The one partner this gateway knows.
struct PartnerAccount {
    std::string name;
    std::string password;
};

/// What the gateway keeps of an accepted message request.
struct MessageRequest {
    std::string partner;
    std::string id;
    std::string timestamp;
    std::string suffix;
    std::string msisdn;
};

/// Why a message request was refused. `code` is a stable token, `reason` says what to fix.
struct Rejection {
    std::string code;
    std::string reason;
};

/// The outcome of checking one message request: accepted when `rejection.code` is empty.
struct RequestVerdict {
    MessageRequest message;
    Rejection rejection;

    [[nodiscard]] bool accepted() const { return rejection.code.empty(); }
};

/// The namespaces of the message request's elements, as the tester's template declares them.
inline constexpr std::string_view m2mNamespace = "http://www.q-fone.example/public/m2m-framework.xs";
inline constexpr std::string_view smsNamespace = "http://www.q-fone.example/public/sms.xs";

/// Longest value the gateway stores for a field of a message request.
inline constexpr size_t maxFieldLength = 256;

/// Checks a posted message request as a gateway would: well-formed XML, a message request root,
/// the partner known, timestamp and id present, and the authentication value verified.
[[nodiscard]] RequestVerdict checkMessageRequest(std::string_view body, const PartnerAccount& partner);

} // namespace gatewaysim
