#include "tester/XmlFormat.h"

#include <utility>

#include <QByteArray>
#include <QCoreApplication>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

// The writer leaves the encoding out of a declaration it writes to a string; the body's
// own declaration is shown as it was.
QString declaration(const QXmlStreamReader& reader) {
    QString data = QStringLiteral("version=\"%1\"").arg(reader.documentVersion());
    if (!reader.documentEncoding().isEmpty())
        data += QStringLiteral(" encoding=\"%1\"").arg(reader.documentEncoding());
    if (reader.isStandaloneDocument())
        data += QStringLiteral(" standalone=\"yes\"");
    return data;
}

QString tr(const char* text) {
    return QCoreApplication::translate("TFormattedBody", text);
}

} // namespace

TFormattedBody formatXmlBody(std::string_view body) {
    TFormattedBody result;
    if (body.empty()) {
        result.text = tr("The response has no body.");
        return result;
    }
    QXmlStreamReader reader(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));
    // Prefixes and namespace declarations are shown as written, not renamed by the writer.
    reader.setNamespaceProcessing(false);
    QString indented;
    QXmlStreamWriter writer(&indented);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            break;
        if (reader.isStartDocument()) {
            if (!reader.documentVersion().isEmpty())
                writer.writeProcessingInstruction(QStringLiteral("xml"), declaration(reader));
        } else if (reader.isStartElement()) {
            // Without namespace processing the writer would drop the prefix of the name.
            writer.writeStartElement(reader.qualifiedName().toString());
            writer.writeAttributes(reader.attributes());
        } else if (!reader.isWhitespace() || reader.isCDATA()) {
            writer.writeCurrentToken(reader);
        }
    }
    if (reader.hasError()) {
        result.errorLine = reader.lineNumber();
        result.errorColumn = reader.columnNumber();
        result.errorMessage = reader.errorString();
        result.text = tr("The response body is not well-formed XML.\nLine %1, column %2: %3")
                          .arg(result.errorLine)
                          .arg(result.errorColumn)
                          .arg(result.errorMessage);
        return result;
    }
    result.wellFormed = true;
    // The writer opens every top-level item with a line break, the first one too.
    if (indented.startsWith(QLatin1Char('\n')))
        indented.remove(0, 1);
    result.text = std::move(indented);
    return result;
}
