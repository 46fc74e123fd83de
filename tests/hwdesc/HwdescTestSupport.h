#pragma once

#include "DevDescModel.h"
#include "ExpressionEvaluator.h"
#include "LogCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << "{\n";
    for (const QString& text : list)
        *os << "  \"" << text.toStdString() << "\"\n";
    *os << "}";
}

// An application object, and the evaluator's helper from the build tree.
inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "hwdesc_unit_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        new QCoreApplication(argc, argv);
        ExpressionEvaluator::setScriptHelper(KORVEX_SCRIPT_HELPER);
    }
}

// The time limit of tests with endless scripts: each of those runs this
// long, and every script that ends must still end inside it when the
// machine is busy and the helper waits for a processor.
constexpr int kEndlessLimitMs = 500;
inline const QString kEndlessLimitText = QString("script ran past its time limit of %1 ms").arg(kEndlessLimitMs);

inline bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Entities made by hand, as the reader would make them.
template <class T>
T* addChild(DevDescEntity* parent, const QString& name)
{
    T* e = new T(parent);
    e->name = name;
    parent->children.append(e);
    return e;
}

inline DevDescReg* addRegister(DevDescEntity* parent, const QString& name, int kind = 0)
{
    DevDescReg* reg = new DevDescReg(parent, kind);
    reg->name = name;
    reg->offset = parent->childrenSize();
    parent->children.append(reg);
    return reg;
}

inline DevDescBitField* addBits(DevDescReg* reg, const QString& name, quint32 lsb, quint32 msb)
{
    DevDescBitField* field = addChild<DevDescBitField>(reg, name);
    field->lsb = lsb;
    field->msb = msb;
    return field;
}

// A model with a capturing logger and a scratch folder for its files.
class HwdescTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(dir.isValid());
        model = std::make_unique<DevDescModel>(capturingLogger(lines, LogVerbose));
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Loads `xml` (the body of one document) into a fresh model.
    bool load(const QByteArray& xml)
    {
        model = std::make_unique<DevDescModel>(capturingLogger(lines, LogVerbose));
        const QString file = path("hw.xml");
        EXPECT_TRUE(writeText(file, xml));
        return model->loadXml(file);
    }

    // One archive holding `body`.
    bool loadArchive(const QByteArray& body)
    {
        return load("<chip>\n<archive relative=\"regs/a.xml\">\n" + body + "\n</archive>\n</chip>\n");
    }

    QString messages() const { return lines->join("\n"); }

    QTemporaryDir dir;
    std::shared_ptr<QStringList> lines;
    std::unique_ptr<DevDescModel> model;
};
