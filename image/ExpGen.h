#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Tag of an exported name: the first 4 bytes of its SHA-256, big-endian.
quint32 coreExportTag(const QString& name);

// The parsed export list: "@major.minor", then one name per line.
struct ExportList
{
    quint32 version = 0;
    QMap<QString, quint32> tagByName;
    QMap<quint32, QString> nameByTag;

    // Logs why and gives false on a malformed list; `path` names the list
    // in messages.
    bool parse(const Logger& logger, const QString& path, const QByteArray& text);
};

struct ExpGenPlatform
{
    QString compiler;
    QStringList flags;
    bool mips16 = false;   // MIPS16 stubs, else Thumb
};
// The platform words ("5190", "6120", "7130", ...); false for any other.
bool expGenPlatform(const QString& word, ExpGenPlatform& platform);

QString generateCoreExportSource(const QMap<quint32, QString>& nameByTag, quint32 version);
QString generateMips16Stubs(const QMap<QString, quint32>& tagByName, quint32 version);
QString generateThumbStubs(const QMap<QString, quint32>& tagByName, quint32 version);

// Runs a program with `input` on its standard input, waiting up to
// timeoutMs for each step. A program that cannot start, does not finish,
// crashes or exits non-zero is a failure. With `folderFd`, the program's
// working folder is that folder (entered through the descriptor, never by
// a name); with `tmpDir`, its TMPDIR is that, the rest of the environment
// as it is.
bool runCompiler(const Logger& logger, const QString& program, const QStringList& args, const QByteArray& input,
                 int timeoutMs = 30000, int folderFd = -1, const QString& tmpDir = QString());

struct ExpGenOptions
{
    QString listPath;
    QString exportPath = "core_export.o";
    QString stubPath = "core_stub.o";
    ExpGenPlatform platform;
    int timeoutMs = 30000;
};
// Parses the list and builds both objects with the platform's compiler.
bool generateCoreExport(const Logger& logger, const ExpGenOptions& options);
