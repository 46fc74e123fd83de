#include "Command.h"
#include "LineText.h"
#include "SubcommandTable.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char* argv[])
{
    prepareCommandProcess();
    makeStdoutLineBuffered();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QCoreApplication::setApplicationName(QFileInfo(args.value(0)).completeBaseName());
    QCoreApplication::setApplicationVersion(buildVersion());

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument("subcommand", QString());

    // The usual start: a known word and no option of this parser (all it
    // knows are help and version). Then the help text of every command is
    // not needed, and it is built only on the other paths.
    const SubcommandEntry* entry = nullptr;
    if (parser.parse(args) && parser.optionNames().isEmpty() && !parser.positionalArguments().isEmpty())
        entry = findSubcommand(parser.positionalArguments().first());
    if (!entry) {
        parser.setApplicationDescription(subcommandHelp());
        // Help, version and parser errors end the process in here.
        parser.process(args);
        // No word, or one that is not a command: that one is named first.
        const QStringList words = parser.positionalArguments();
        if (!words.isEmpty())
            printf("unknown command %s\n", lineText(words.first().toUtf8()).constData());
        parser.showHelp(-1);
    }
    return runCommand(entry->handler, args);
}
