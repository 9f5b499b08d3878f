#pragma once

#include <string>

#include <pugixml.hpp>

namespace gatewaysim {

/// Adds the XML declaration (version 1.0, utf-8) and a root element named `rootName`.
pugi::xml_node startReplyDocument(pugi::xml_document& doc, const char* rootName);

/// The document as UTF-8 text, indented with tabs.
[[nodiscard]] std::string serializeReply(const pugi::xml_document& doc);

/// `<error reason="code">text</error>`, the answer to a request the gateway could not take.
[[nodiscard]] std::string errorReply(const std::string& code, const std::string& text);

} // namespace gatewaysim
