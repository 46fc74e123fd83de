#pragma once

#include <QPair>
#include <QString>
#include <QVector>

#include <memory>

class Logger;

// One element of the hardware XML as the reader sees it: its tag and its
// attributes as written (values keep their tabs and line ends), and the
// line its start tag ends on.
class HwXmlElement
{
public:
    QString tagName() const { return tag; }
    int lineNumber() const { return line; }
    // The value when the attribute is there, even empty; else the default.
    QString attribute(const QString& name, const QString& defaultValue = QString()) const;

    QString tag;
    int line = 0;
    QVector<QPair<QString, QString>> attributes;
};

// The elements of a document in order, along one open path: the reader
// opens a child, reads it and closes it, so a large document is never held
// as a tree.
class HwXmlSource
{
public:
    virtual ~HwXmlSource() = default;
    // Opens the next child element of the innermost open element (at the
    // start, the document element); false once that element has ended.
    virtual bool nextChild(HwXmlElement& child) = 0;
    // Closes the innermost open element, passing over what was not read.
    virtual void close() = 0;
    // The innermost open element's content as the text of a comment or a
    // cjoker element; the content counts as read.
    virtual QString commentText() = 0;
    virtual QString cjokerText() = 0;
};

// Opens a document for reading: nothing, after its message, when the file
// can't be read, isn't well-formed XML or nests elements deeper than
// `maxDepth`.
std::unique_ptr<HwXmlSource> openHwXml(const Logger& logger, const QString& path, int maxDepth);
