/*
 * Builds reply documents in memory with pugixml and turns them into strings; errorReply runs the
 * whole path, from the declaration through the root element to the text.
 */
#include "ReplyXml.h"

#include <sstream>

namespace gatewaysim {

pugi::xml_node startReplyDocument(pugi::xml_document& doc, const char* rootName) {
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    return doc.append_child(rootName);
}

std::string serializeReply(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

std::string errorReply(const std::string& code, const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_node root = startReplyDocument(doc, "error");
    // pugixml escapes markup characters on saving, so code and text may hold < or & as they are.
    root.append_attribute("reason") = code.c_str();
    root.text() = text.c_str();
    return serializeReply(doc);
}

} // namespace gatewaysim
