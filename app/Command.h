#pragma once

#include "BuildVersion.h"
#include "Logger.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <QVector>

#include <functional>

// The steps every subcommand handler shares: its own parser with help,
// version, the command word and -d/--debug, the positional count test
// (derived from the positionals registered), required options, the Logger,
// and the one failure message at the end.
//
//   Command cmd(args, "lcrc", "Local file crc");
//   cmd.addOption(variant);
//   cmd.addPositional("local", "local file name");
//   cmd.parse();
//   ...
//   return cmd.finish(ok, LogError, "failed to ...");
class Command
{
public:
    enum CountKind { Exact, AtLeast };
    enum OptionKind { Optional, Required };

    // The help text starts with "\n" + `title`, then "\n" + `help` when
    // given; both are taken as written.
    Command(const QStringList& args, const QString& word, const QString& title,
            const QString& help = QString());
    virtual ~Command() = default;

    QCommandLineParser& parser() { return parser_; }
    // A Required option that is not given prints the help and ends the
    // process with -1, as a wrong positional count does, after the line
    // "missing option --<name>".
    void addOption(const QCommandLineOption& option, OptionKind kind = Optional);
    void addPositional(const QString& name, const QString& description, const QString& syntax = QString())
    {
        parser_.addPositionalArgument(name, description, syntax);
        ++positionalCount_;
    }

    // A "list" answer: when the option's value is "list", parse() prints
    // `heading` (e.g. "supported types:") and the choices, and the process
    // ends with 0 before the count test. Answers print in the order added.
    void addListAnswer(const QCommandLineOption& option, const char* heading, const QStringList& choices);
    // The same with choices found only when asked for (they may read a file
    // and log through logger()).
    void addListAnswer(const QCommandLineOption& option, const char* heading,
                       const std::function<QStringList()>& choices);

    // Processes the arguments (help, version and parser errors end the
    // process inside) and builds the Logger; then the "list" answers; then
    // the positional count test (the registered positionals after the
    // command word; with AtLeast the last is a list of at least one) and the
    // required options, a failure of which prints the help and ends the
    // process with -1.
    void parse(CountKind kind = Exact);

    [[noreturn]] void showHelp(int exitCode = -1);

    // `value` of `option` split at `separator` (empty parts kept); a number
    // of parts outside least..most (most < 0: exactly least) prints
    // "invalid --<name> <value>, <syntax> expected", the help, and ends
    // the process with -1.
    QStringList split(const QCommandLineOption& option, const QString& value, const char* syntax, int least,
                      int most = -1, QChar separator = ',');
    // A mistake of the command line that the parser can't see (an option
    // that must be given with another, a value it does not know): `problem`,
    // then the help; the process ends with -1.
    [[noreturn]] void refuse(const QByteArray& problem);

    const Logger& logger() const { return logger_; }
    const QStringList& args() const { return args_; }
    bool isSet(const QCommandLineOption& option) const { return parser_.isSet(option); }
    QString value(const QCommandLineOption& option) const { return parser_.value(option); }
    // Positionals after the command word (index 0 is the first of the command's own).
    QStringList positionals() const { return parser_.positionalArguments().mid(1); }
    QString positional(int index) const { return positionals().value(index); }

    // 0 when ok; otherwise logs the failure message at `level` and gives -1.
    int finish(bool ok, int level, const char* failure) const;
    int finish(bool ok, const char* failure) const { return finish(ok, LogInfo, failure); }

protected:
    QStringList args_;
    QCommandLineParser parser_;
    QCommandLineOption debugOption_;
    Logger logger_;

private:
    struct ListAnswer {
        QCommandLineOption option;
        const char* heading;
        std::function<QStringList()> choices;
    };

    QString word_;
    int positionalCount_ = 1;   // the command word
    QVector<QCommandLineOption> required_;
    QVector<ListAnswer> listAnswers_;
};

// Lines longer than the buffer of a pipe should still appear whole when a
// long-running command is ended from outside.
void makeStdoutLineBuffered();

// The first step of main: standard descriptors the process was started
// without are taken (see finishStandardOutput), and the temporary files of
// outputs are removed when a signal ends the process (Temporaries.h).
void prepareCommandProcess();

// Standard output flushed: `result` when every result printed there was
// written, else -1 after "failed to write standard output: <cause>" on
// standard error (none when the reader went away: EPIPE).
int finishStandardOutput(int result);

// Runs a subcommand handler as the process's command, then
// finishStandardOutput. Memory that runs out (std::bad_alloc, or
// std::length_error from a container) ends it with "out of memory" at error
// level through the logger of the command that parsed last, and -1, never
// with an abort: on the main thread after the handler's objects are gone
// (temporary outputs removed), on any other thread at once.
int runCommand(int (*handler)(const QStringList&), const QStringList& args);
