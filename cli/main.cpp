#include "Command.h"
#include "SubcommandTable.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

int main(int argc, char* argv[])
{
    makeStdoutLineBuffered();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QCoreApplication::setApplicationName(QFileInfo(args.value(0)).completeBaseName());
    QCoreApplication::setApplicationVersion(buildVersion());

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.setApplicationDescription(subcommandHelp());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument("subcommand", QString());
    parser.process(args);

    const QStringList positionals = parser.positionalArguments();
    if (positionals.isEmpty())
        parser.showHelp(-1);
    const SubcommandEntry* entry = findSubcommand(positionals.first());
    if (!entry)
        parser.showHelp(-1);
    return runCommand(entry->handler, args);
}
