/*
 * Builds a partner's message request by replacing the placeholders of a template one after
 * another. composeMessage first makes the id and from it the challenge; in hash mode hmac_sha2
 * turns the challenge and the partner key into the authentication value, otherwise the key itself
 * is inserted.
 */
#include "Library/unMessage.h"

#include "Components/Coders/coders.h"
#include "Library/unDate.h"
#include "Library/unStrings.h"

const std::string& messageRequestTemplate() {
    static const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<m2m:request xmlns:m2m=\"http://www.q-fone.example/public/m2m-framework.xs\" "
        "from-client=\"$PARTNERNAME\" from-id=\"$ID\" timestamp=\"$TIMESTAMP\">\r\n"
        "\t<m2m:auth type=\"$AUTHTYPE\">$PASS</m2m:auth>\r\n"
        "\t<sms:action xmlns:sms=\"http://www.q-fone.example/public/sms.xs\">\r\n"
        "\t\t<sms:cfg category=\"x-gen.fire\"/>\r\n"
        "\t\t<sms:out suffix=\"$SUFFIX\" reports=\"all\">\r\n"
        "\t\t\t<sms:text intruder=\"true\">This is a test SMS sent from Praha  through Q-fone</sms:text>\r\n"
        "\t\t\t<sms:rcpt msisdn=\"$MSISDN\"/>\r\n"
        "\t\t</sms:out>\r\n"
        "\t</sms:action>\r\n"
        "</m2m:request>\r\n";
    return text;
}

std::string hmac_sha2(const std::string& key, const std::string& data) {
    // HMAC_SHA1 takes the message first.
    return EncodeBase64(HMAC_SHA1(data, key));
}

TComposedMessage composeMessage(const TMessageFields& fields, std::chrono::system_clock::time_point moment,
                                const TRandomLetters& randomLetters, const std::string& templateText) {
    TComposedMessage result;
    const std::string letters = randomLetters(5);
    // At 1700000000 seconds with the letters ABCDE the id is "1700000000ABCDE", and partner "acme"
    // gets the challenge "acme:1700000000ABCDE".
    result.id = std::to_string(unixnow(moment)) + letters;
    result.challenge = fields.partnerName + ":" + result.id;

    // The order matters: a value holding a later placeholder is rewritten by that later step.
    std::string& text = result.message;
    text = strReplace("$TIMESTAMP", now_date(moment) + "T" + now_time(moment), templateText);
    text = strReplace("$ID", result.id, text);
    text = strReplace("$PARTNERNAME", fields.partnerName, text);
    text = strReplace("$SUFFIX", fields.suffix, text);
    text = strReplace("$MSISDN", fields.phoneTo, text);
    if (fields.hash) {
        // The hash covers the same name and id that the built-in template carries in from-client
        // and from-id, so changing either in the finished text makes the hash no longer match.
        text = strReplace("$PASS", hmac_sha2(fields.partnerKey, result.challenge), text);
        text = strReplace("$AUTHTYPE", "hash", text);
    } else {
        text = strReplace("$PASS", fields.partnerKey, text);
        text = strReplace("$AUTHTYPE", "basic", text);
    }
    return result;
}
