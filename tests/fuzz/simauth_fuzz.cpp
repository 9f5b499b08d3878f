// The simulator's auth check against an independent HMAC-SHA1 (RFC 2104 over OpenSSL's SHA-1).
// The input holds, split by NUL bytes: password, partner name, message id, text before the
// value, text after it, and the auth element's name. The harness writes a message request whose
// auth value is the reference hash with those texts around it.
// - The simulator's hash equals the reference for every password and challenge.
// - An accepted request holds an auth element (by namespace and local name) whose whole content
//   is one piece of text equal to the reference hash of the partner and id as a parser reads them.
// - A clean request (nothing around the hash, plain names) is accepted.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <pugixml.hpp>

#include "AuthCheck.h"
#include "Finding.h"
#include "RequestCheck.h"

namespace {

std::string sha1(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
    return {reinterpret_cast<const char*>(digest.data()), length};
}

std::string referenceHmacSha1(std::string_view key, std::string_view message) {
    constexpr size_t blockSize = 64;
    std::string block = key.size() > blockSize ? sha1(key) : std::string(key);
    block.resize(blockSize, '\0');
    std::string inner = block;
    std::string outer = block;
    for (size_t i = 0; i < blockSize; ++i) {
        inner[i] = static_cast<char>(inner[i] ^ 0x36);
        outer[i] = static_cast<char>(outer[i] ^ 0x5c);
    }
    return sha1(outer + sha1(inner.append(message)));
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string referenceHash(std::string_view password, std::string_view partner, std::string_view id) {
    return base64(referenceHmacSha1(password, std::string(partner).append(":").append(id)));
}

std::vector<std::string_view> fields(std::string_view input) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        const size_t end = input.find('\0', from);
        parts.push_back(
            input.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos)
            return parts;
        from = end + 1;
    }
}

// The namespace a qualified element name is bound to, read from the declarations in scope.
std::string_view boundNamespace(const pugi::xml_node& element) {
    const std::string_view name = element.name();
    const size_t colon = name.find(':');
    const std::string declaration =
        colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    for (pugi::xml_node scope = element; scope; scope = scope.parent())
        if (const pugi::xml_attribute attribute = scope.attribute(declaration.c_str()))
            return attribute.value();
    return {};
}

bool isAuthElement(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return node.type() == pugi::node_element && local == "auth" &&
           boundNamespace(node) == gatewaysim::m2mNamespace;
}

// Whether the element's whole content is one piece of text equal to `expected`.
bool holdsExactly(const pugi::xml_node& element, std::string_view expected) {
    const pugi::xml_node only = element.first_child();
    return only && !only.next_sibling() &&
           (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata) && only.value() == expected;
}

bool hasRightAuthElement(const std::string& body, std::string_view password) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size(), pugi::parse_full, pugi::encoding_utf8))
        return false;
    const pugi::xml_node root = doc.document_element();
    const std::string expected =
        referenceHash(password, root.attribute("from-client").value(), root.attribute("from-id").value());
    const pugi::xml_node auth =
        root.find_node([](const pugi::xml_node& node) { return isAuthElement(node); });
    return auth && holdsExactly(auth, expected);
}

bool isPlainName(std::string_view text) {
    if (text.empty() || text.size() > gatewaysim::maxFieldLength)
        return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::string_view fieldOr(const std::vector<std::string_view>& parts, size_t index,
                         std::string_view fallback) {
    return index < parts.size() ? parts[index] : fallback;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> parts = fields(input);
    const std::string_view password = parts[0];
    const std::string_view partner = fieldOr(parts, 1, "PARTNER");
    const std::string_view id = fieldOr(parts, 2, "1734567890");
    const std::string_view before = fieldOr(parts, 3, "");
    const std::string_view after = fieldOr(parts, 4, "");
    const std::string_view name = fieldOr(parts, 5, "m2m:auth");

    const std::string challenge = std::string(partner).append(":").append(id);
    const std::string hash = referenceHash(password, partner, id);
    if (gatewaysim::hashAuthValue(password, challenge) != hash)
        reportFinding("the simulator's HMAC-SHA1 differs from the reference", input);

    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<m2m:request xmlns:m2m=\"";
    body.append(gatewaysim::m2mNamespace).append("\" xmlns:sms=\"").append(gatewaysim::smsNamespace);
    body.append("\" from-client=\"").append(partner).append("\" from-id=\"").append(id);
    body.append("\" timestamp=\"2026-12-16 10:00:00\">\r\n\t<").append(name).append(" type=\"hash\">");
    body.append(before).append(hash).append(after).append("</").append(name).append(
        ">\r\n</m2m:request>\r\n");

    const gatewaysim::RequestVerdict verdict =
        gatewaysim::checkMessageRequest(body, {std::string(partner), std::string(password)});
    if (verdict.accepted() && !hasRightAuthElement(body, password))
        reportFinding("accepted an auth value that is not exactly the hash", input);
    const bool clean =
        before.empty() && after.empty() && name == "m2m:auth" && isPlainName(partner) && isPlainName(id);
    if (clean && !verdict.accepted())
        reportFinding("refused the right hash: " + verdict.rejection.code, input);
    return 0;
}
