/*
 * Parses XML held in memory with libxml2, evaluates XPath expressions over it and validates it
 * against a schema read from a local file. Work that calls the parser, the XPath engine or the
 * validator first opens a TXmlErrorScope, which prepares the library and gathers its reports for
 * that thread. Results and problems are copied into plain strings and numbers before the libxml2
 * objects are freed. A document or schema that failed to load stays usable as an object: ok() is
 * false and its problems say why.
 */
#include "Library/unSuiteXml.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "Platform/fileio.h"
#include "Platform/ownedptr.h"

namespace {

using DocPtr = OwnedPtr<xmlDoc, xmlFreeDoc>;
using XPathContextPtr = OwnedPtr<xmlXPathContext, xmlXPathFreeContext>;
using XPathCompPtr = OwnedPtr<xmlXPathCompExpr, xmlXPathFreeCompExpr>;
using XPathObjectPtr = OwnedPtr<xmlXPathObject, xmlXPathFreeObject>;
using SchemaParserPtr = OwnedPtr<xmlSchemaParserCtxt, xmlSchemaFreeParserCtxt>;
using SchemaPtr = OwnedPtr<xmlSchema, xmlSchemaFree>;
using SchemaValidPtr = OwnedPtr<xmlSchemaValidCtxt, xmlSchemaFreeValidCtxt>;

// xmlFree is a variable holding a function pointer, which cannot be a template argument, so this
// function stands in for it.
void freeXmlText(xmlChar* text) {
    xmlFree(text);
}
using XmlTextPtr = OwnedPtr<xmlChar, freeXmlText>;

// The pointer borrows the string's buffer: the string must outlive its use and stay unchanged.
const xmlChar* xmlText(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

std::string textOf(const xmlChar* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// No network, no DTD, no entity substitution: a document is read as it stands. The tree is only
// read, so short texts may be kept compact; lines are counted beyond 65535 for the excerpts.
constexpr int SafeParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES | XML_PARSE_COMPACT;

xmlExternalEntityLoader defaultLoader = nullptr;

// Schema imports and includes may name local files; an address with any other scheme is refused.
xmlParserInputPtr localFilesOnly(const char* url, const char* id, xmlParserCtxtPtr context) {
    const char* scheme = url == nullptr ? nullptr : std::strstr(url, "://");
    if (scheme != nullptr && std::strncmp(url, "file://", 7) != 0)
        return nullptr;
    return defaultLoader(url, id, context);
}

// Runs once per process. The default loader has to be saved before it is replaced, and a second
// run would save localFilesOnly itself, which would then call itself without end.
void setUpLibxml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        defaultLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(localFilesOnly);
    });
}

void ignoreGenericError(void* /*context*/, const char* /*format*/, ...) {}

// Collects what libxml2 reports on this thread while it lives, and keeps it from stderr.
class TXmlErrorScope final {
public:
    // The handlers in force are saved before the new ones are set, so the destructor can put them
    // back and scopes may nest.
    TXmlErrorScope()
        : PreviousStructured(xmlStructuredError), PreviousStructuredContext(xmlStructuredErrorContext),
          PreviousGeneric(xmlGenericError), PreviousGenericContext(xmlGenericErrorContext) {
        setUpLibxml();
        xmlSetStructuredErrorFunc(this, &TXmlErrorScope::collect);
        xmlSetGenericErrorFunc(nullptr, ignoreGenericError);
    }
    ~TXmlErrorScope() {
        xmlSetStructuredErrorFunc(PreviousStructuredContext, PreviousStructured);
        xmlSetGenericErrorFunc(PreviousGenericContext, PreviousGeneric);
    }
    // libxml2 holds this object's address as the handler context, and a copy would restore the
    // saved handlers a second time.
    TXmlErrorScope(const TXmlErrorScope&) = delete;
    TXmlErrorScope& operator=(const TXmlErrorScope&) = delete;

    std::vector<TXmlProblem> problems;

    [[nodiscard]] std::string firstMessage(const std::string& otherwise) const {
        return problems.empty() ? otherwise : problems.front().message;
    }

private:
    // Called by libxml2 with the scope as its context. Warnings are dropped, so an entry in
    // problems is an error or worse; for parser errors int2 carries the column.
    static void collect(void* self, xmlErrorPtr error) {
        if (error == nullptr || error->level == XML_ERR_WARNING)
            return;
        TXmlProblem problem;
        problem.line = error->line;
        problem.column = error->int2;
        problem.message = textOf(reinterpret_cast<const xmlChar*>(error->message));
        // libxml2 ends its messages with a line feed, which would break the one-line text of
        // problemText.
        while (!problem.message.empty() && (problem.message.back() == '\n' || problem.message.back() == ' '))
            problem.message.pop_back();
        static_cast<TXmlErrorScope*>(self)->problems.push_back(std::move(problem));
    }

    xmlStructuredErrorFunc PreviousStructured;
    void* PreviousStructuredContext;
    xmlGenericErrorFunc PreviousGeneric;
    void* PreviousGenericContext;
};

// Returns null for text that is not well-formed, with the reasons left in the caller's error
// scope. Text beyond INT_MAX bytes is turned away because xmlReadMemory takes an int length;
// nothing is reported then, so callers add a problem of their own.
DocPtr parseSafely(std::string_view bytes, const std::string& name) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    return DocPtr(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr, SafeParseOptions));
}

XPathContextPtr contextFor(xmlDoc* document, const TXmlNamespaces& namespaces) {
    XPathContextPtr context(xmlXPathNewContext(document));
    if (!context)
        return nullptr;
    // One refused binding discards the whole context, so an expression is not evaluated with some
    // of its prefixes missing.
    for (const auto& [prefix, uri] : namespaces)
        if (xmlXPathRegisterNs(context.get(), xmlText(prefix), xmlText(uri)) != 0)
            return nullptr;
    return context;
}

std::string nodeName(const xmlNode* node) {
    if (node == nullptr)
        return {};
    std::string name = textOf(node->name);
    // For /receipt/@status the name is "@status", for /receipt it is "receipt".
    if (node->type == XML_ATTRIBUTE_NODE)
        return "@" + name;
    return name;
}

std::string stringValue(xmlNode* node) {
    const XmlTextPtr text(xmlXPathCastNodeToString(node));
    return textOf(text.get());
}

// Copies everything out, since the caller frees the result afterwards. The truth follows XPath's
// own rules: a node set is true when it has nodes, a number when it is neither 0 nor NaN, a string
// when it is not empty.
TXPathValue valueOf(xmlXPathObject& result, bool allTexts) {
    TXPathValue value;
    value.truth = xmlXPathCastToBoolean(&result) != 0;
    switch (result.type) {
    case XPATH_NODESET: {
        value.type = TXPathValue::Type::NodeSet;
        const xmlNodeSet* nodes = result.nodesetval;
        // The count covers all nodes even when the texts are cut to XPathSampleTexts. An empty
        // result may have a null node set; the count is then 0 and nodeTab is not touched.
        value.count = nodes == nullptr ? 0 : static_cast<std::size_t>(nodes->nodeNr);
        const std::size_t texts = allTexts ? value.count : std::min(value.count, XPathSampleTexts);
        for (std::size_t i = 0; i < texts; ++i)
            value.texts.push_back(stringValue(nodes->nodeTab[i]));
        if (value.count > 0) {
            xmlNode* first = nodes->nodeTab[0];
            value.firstLine = static_cast<int>(xmlGetLineNo(first));
            value.firstName = nodeName(first);
        }
        return value;
    }
    case XPATH_BOOLEAN:
        value.type = TXPathValue::Type::Boolean;
        break;
    case XPATH_NUMBER:
        value.type = TXPathValue::Type::Number;
        break;
    default:
        value.type = TXPathValue::Type::String;
        break;
    }
    // A result that is no node set gives exactly one text: count(//report) over two reports gives
    // "2".
    const XmlTextPtr text(xmlXPathCastToString(&result));
    value.texts.push_back(textOf(text.get()));
    return value;
}

TXPathEvaluation evaluateOn(xmlDoc* document, const std::string& expression, const TXmlNamespaces& namespaces,
                            bool allTexts) {
    TXPathEvaluation evaluation;
    // Declared first so that it is destroyed last and hears the reports of compiling, evaluating
    // and freeing.
    const TXmlErrorScope errors;
    const XPathContextPtr context = contextFor(document, namespaces);
    if (!context) {
        evaluation.error = "the namespace bindings could not be set";
        return evaluation;
    }
    const XPathCompPtr compiled(xmlXPathCtxtCompile(context.get(), xmlText(expression)));
    if (!compiled) {
        evaluation.error = errors.firstMessage("the expression does not compile");
        return evaluation;
    }
    // A null result means the evaluation failed; an expression that merely finds nothing still
    // returns an object and ends with ok set.
    const XPathObjectPtr result(xmlXPathCompiledEval(compiled.get(), context.get()));
    if (!result) {
        evaluation.error = errors.firstMessage("the expression does not evaluate");
        return evaluation;
    }
    evaluation.ok = true;
    evaluation.value = valueOf(*result, allTexts);
    return evaluation;
}

} // namespace

struct TXmlDocument::Impl {
    DocPtr doc;
};

// What the other classes of this unit read of a document.
struct TXmlAccess {
    // Borrowed, and null when the document is not ok(), so callers check that first.
    static xmlDoc* doc(const TXmlDocument& document) { return document.P->doc.get(); }
};

std::string problemText(const TXmlProblem& problem) {
    if (problem.line <= 0)
        return problem.message;
    std::string where = "line " + std::to_string(problem.line);
    if (problem.column > 0)
        where += ", column " + std::to_string(problem.column);
    return where + ": " + problem.message;
}

TXmlDocument::TXmlDocument(std::string_view bytes, const std::string& name) : P(std::make_unique<Impl>()) {
    const TXmlErrorScope errors;
    P->doc = parseSafely(bytes, name);
    // Copied after a successful parse too: libxml2 returns a tree despite some errors, such as an
    // undeclared namespace prefix. Problems may therefore have entries while ok() is true, but it
    // is not empty when ok() is false.
    Problems = errors.problems;
    if (!P->doc && Problems.empty())
        Problems.push_back({0, 0, "the text is no XML"});
    if (P->doc && xmlDocGetRootElement(P->doc.get()) == nullptr) {
        P->doc.reset();
        Problems.push_back({0, 0, "the text has no root element"});
    }
}

// Defaulted here, where Impl is complete and the tree can be freed with it.
TXmlDocument::~TXmlDocument() = default;

bool TXmlDocument::ok() const {
    return P->doc != nullptr;
}

TXPathEvaluation evaluateXPath(const TXmlDocument& document, const std::string& expression,
                               const TXmlNamespaces& namespaces, bool allTexts) {
    if (!document.ok()) {
        TXPathEvaluation evaluation;
        evaluation.error = "the answer is no XML";
        return evaluation;
    }
    return evaluateOn(TXmlAccess::doc(document), expression, namespaces, allTexts);
}

// An empty string means the expression compiled and evaluated. What it found does not matter:
// "//report" matches nothing in the probe and still passes.
std::string xpathProblem(const std::string& expression, const TXmlNamespaces& namespaces) {
    // Evaluated over a document of one element: a prefix or function is looked up only then.
    static constexpr std::string_view probe = "<probe/>";
    const TXmlDocument document(probe, "probe");
    const TXPathEvaluation evaluation = evaluateXPath(document, expression, namespaces, false);
    return evaluation.ok ? std::string() : evaluation.error;
}

struct TXmlSchema::Impl {
    // The schema points into the document it was parsed from, so it is freed first.
    DocPtr doc;
    // Must stay below doc, because members are destroyed in reverse order.
    SchemaPtr schema;
};

TXmlSchema::TXmlSchema(const std::string& path) : P(std::make_unique<Impl>()) {
    const TXmlErrorScope errors;
    const std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) {
        Problems.push_back({0, 0, "cannot read " + path + ": " + std::strerror(errno)});
        return;
    }
    // The path serves as the document's base address, against which relative imports and includes
    // are resolved.
    P->doc = parseSafely(*bytes, path);
    if (!P->doc) {
        Problems = errors.problems;
        if (Problems.empty())
            Problems.push_back({0, 0, path + " is no XML"});
        return;
    }
    // The tree stays owned by P->doc; the parser context only borrows it and is freed at the end
    // of the constructor, while the schema lives on.
    const SchemaParserPtr parser(xmlSchemaNewDocParserCtxt(P->doc.get()));
    if (parser)
        P->schema.reset(xmlSchemaParse(parser.get()));
    if (!P->schema) {
        Problems = errors.problems;
        if (Problems.empty())
            Problems.push_back({0, 0, path + " is no XML schema"});
    }
}

TXmlSchema::~TXmlSchema() = default;

bool TXmlSchema::ok() const {
    return P->schema != nullptr;
}

// An empty list means valid. A schema that did not load answers with its own problems, and a
// document that did not parse with its parse problems, so neither can pass as valid.
std::vector<TXmlProblem> TXmlSchema::validate(const TXmlDocument& document) const {
    if (!ok())
        return Problems;
    if (!document.ok())
        return document.problems();
    const TXmlErrorScope errors;
    // No handler is set on this context, so its reports go to the thread's structured handler,
    // which the scope above has set.
    const SchemaValidPtr validation(xmlSchemaNewValidCtxt(P->schema.get()));
    if (!validation)
        return {{0, 0, "the schema validation could not start"}};
    const int result = xmlSchemaValidateDoc(validation.get(), TXmlAccess::doc(document));
    if (result == 0)
        return {};
    // The result is positive for an invalid document and -1 for an internal error. Either must
    // leave at least one entry, or the caller would read the empty list as valid.
    std::vector<TXmlProblem> problems = errors.problems;
    if (problems.empty())
        problems.push_back({0, 0, "the answer is not valid against the schema"});
    return problems;
}
