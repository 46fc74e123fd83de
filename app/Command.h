#pragma once

#include "BuildVersion.h"
#include "Logger.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <initializer_list>

// The steps every subcommand handler shares: its own parser with help,
// version, the command word and -d/--debug, the positional count test, the
// Logger, and the one failure message at the end.
//
//   Command cmd(args, "lcrc", "Local file crc");
//   cmd.addOption(variant);
//   cmd.addPositional("local", "local file name");
//   if (!cmd.parse(2))
//       return cmd.exitCode();
//   ...
//   return cmd.finish(ok, LogError, "failed to ...");
class Command
{
public:
    enum CountKind { Exact, AtLeast };

    // `title` is the first help line; `help` an optional paragraph after it.
    Command(const QStringList& args, const QString& word, const QString& title,
            const QString& help = QString());
    virtual ~Command() = default;

    QCommandLineParser& parser() { return parser_; }
    void addOption(const QCommandLineOption& option) { parser_.addOption(option); }
    void addPositional(const QString& name, const QString& description, const QString& syntax = QString())
    {
        parser_.addPositionalArgument(name, description, syntax);
    }

    // Processes the arguments (help, version and parser errors end the
    // process inside) and builds the Logger.
    void process();
    // The positional count test; a wrong count prints the help and ends the
    // process with -1. `count` includes the command word; with AtLeast the
    // last positional is a list of at least one.
    void checkCount(int count, CountKind kind = Exact);
    // process() then checkCount(); false never returns to the handler, the
    // bool keeps handlers uniform.
    bool parse(int count, CountKind kind = Exact);

    struct ListAnswer {
        const QCommandLineOption* option;
        const char* heading;   // e.g. "supported types:"
        QStringList choices;
    };
    // "list" answers: each option whose value is "list" prints its heading
    // and choices. True when any did; the handler then returns 0.
    bool answerLists(std::initializer_list<ListAnswer> answers) const;

    [[noreturn]] void showHelp(int exitCode = -1);

    const Logger& logger() const { return logger_; }
    const QStringList& args() const { return args_; }
    bool isSet(const QCommandLineOption& option) const { return parser_.isSet(option); }
    QString value(const QCommandLineOption& option) const { return parser_.value(option); }
    quint32 number(const QCommandLineOption& option, bool* ok = nullptr) const;
    // Positionals after the command word (index 0 is the first of the command's own).
    QStringList positionals() const { return parser_.positionalArguments().mid(1); }
    QString positional(int index) const { return positionals().value(index); }

    // 0 when ok; otherwise logs the failure message at `level` and gives -1.
    int finish(bool ok, int level, const char* failure) const;
    int finish(bool ok, const char* failure) const { return finish(ok, LogInfo, failure); }

    int exitCode() const { return -1; }

protected:
    QStringList args_;
    QCommandLineParser parser_;
    QCommandLineOption debugOption_;
    Logger logger_;
};

// Lines longer than the buffer of a pipe should still appear whole when a
// long-running command is ended from outside.
void makeStdoutLineBuffered();
