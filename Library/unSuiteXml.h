#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// XML for suites, through libxml2: answers parsed without network, DTD loading or entity
// substitution; XPath 1.0 with the suite's namespace bindings; XML Schema validation. No file
// or address outside those the suite names is ever opened: the external entity loader this
// unit installs refuses every address with a scheme other than file.

/// One message of the XML parser, the XPath engine or the schema validator.
struct TXmlProblem {
    int line = 0;
    int column = 0;
    std::string message;
};

/// "line L, column C: message" (less where less is known).
[[nodiscard]] std::string problemText(const TXmlProblem& problem);

/// Prefix to namespace URI.
using TXmlNamespaces = std::map<std::string, std::string>;

/// An XML text, parsed once for every check of it.
class TXmlDocument final {
public:
    explicit TXmlDocument(std::string_view bytes, const std::string& name = "answer");
    ~TXmlDocument();
    TXmlDocument(const TXmlDocument&) = delete;
    TXmlDocument& operator=(const TXmlDocument&) = delete;

    /// Whether it is well-formed XML; problems() says why not.
    [[nodiscard]] bool ok() const;
    [[nodiscard]] const std::vector<TXmlProblem>& problems() const { return Problems; }

private:
    friend struct TXmlAccess;
    struct Impl;
    std::unique_ptr<Impl> P;
    std::vector<TXmlProblem> Problems;
};

/// What an XPath expression gave.
struct TXPathValue {
    enum class Type { NodeSet, Boolean, Number, String };
    Type type = Type::NodeSet;
    /// The nodes of a node-set; 0 for the other types.
    std::size_t count = 0;
    /// The string values: of every node of a node-set (of the first few only when the caller
    /// wanted no texts), or the one value of the other types.
    std::vector<std::string> texts;
    /// The expression's XPath boolean value (a node-set: whether it has nodes).
    bool truth = false;
    /// Of the first node, when there is one: its line in the text and its name.
    int firstLine = 0;
    std::string firstName;
};

struct TXPathEvaluation {
    bool ok = false;
    TXPathValue value;
    /// Why it did not evaluate.
    std::string error;
};

/// How many node texts a value holds at most when the caller wanted none.
inline constexpr std::size_t XPathSampleTexts = 3;

/// Evaluates `expression` over `document` with `namespaces` bound, whatever prefixes the text
/// uses (a default namespace included). `allTexts` false keeps only a sample of the node texts.
[[nodiscard]] TXPathEvaluation evaluateXPath(const TXmlDocument& document, const std::string& expression,
                                             const TXmlNamespaces& namespaces, bool allTexts);

/// Why `expression` would not evaluate with `namespaces` (its syntax, a prefix not bound, a
/// function that does not exist); empty when it would.
[[nodiscard]] std::string xpathProblem(const std::string& expression, const TXmlNamespaces& namespaces);

/// An XSD file, read once for every validation against it.
class TXmlSchema final {
public:
    explicit TXmlSchema(const std::string& path);
    ~TXmlSchema();
    TXmlSchema(const TXmlSchema&) = delete;
    TXmlSchema& operator=(const TXmlSchema&) = delete;

    /// Whether the file was read and is a schema; problems() says why not.
    [[nodiscard]] bool ok() const;
    [[nodiscard]] const std::vector<TXmlProblem>& problems() const { return Problems; }

    /// The reasons `document` is not valid; none when it is.
    [[nodiscard]] std::vector<TXmlProblem> validate(const TXmlDocument& document) const;

private:
    struct Impl;
    std::unique_ptr<Impl> P;
    std::vector<TXmlProblem> Problems;
};
