#include "Command.h"

#include "FileIo.h"
#include "Format.h"
#include "Temporaries.h"

#include <QCoreApplication>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <unistd.h>

namespace {

// The logger of the command that parsed last: its level (-d) decides
// whether the report of memory that ran out is shown.
Logger gCommandLogger;
bool gCommandParsed = false;
// finishStandardOutput ran: the exit needs no second look.
bool gOutputChecked = false;

int tellOutOfMemory()
{
    const Logger log = gCommandParsed ? gCommandLogger : Logger(new LoggerImpConsole, LogInfo);
    log.error("out of memory");
    fflush(stdout);
    return -1;
}

// Memory that ran out on a thread of its own (a link worker, the GDB
// server) ends the process from here: no handler on that thread catches it.
[[noreturn]] void onTerminate()
{
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::bad_alloc&) {
            _exit(tellOutOfMemory() & 0xFF);
        } catch (const std::length_error&) {
            _exit(tellOutOfMemory() & 0xFF);
        } catch (...) {
        }
    }
    std::abort();
}

// Every text of the command line that may name a file: the arguments after
// the command word that are no option names, the values given as
// --name=value, and each part of a comma-separated one.
QStringList namedPaths(const QStringList& args)
{
    QStringList paths;
    bool optionsEnd = false;
    for (int i = 2; i < args.size(); ++i) {
        QString text = args.at(i);
        if (!optionsEnd && text == QLatin1String("--")) {
            optionsEnd = true;
            continue;
        }
        if (!optionsEnd && text.startsWith('-') && text.size() > 1) {
            const int equals = text.indexOf('=');
            if (!text.startsWith(QLatin1String("--")) || equals < 0)
                continue;
            text = text.mid(equals + 1);
        }
        paths << text;
        if (text.contains(','))
            paths << text.split(',', Qt::SkipEmptyParts);
    }
    return paths;
}

// How a message names an option: its long name, as the help shows it.
QByteArray optionName(const QCommandLineOption& option)
{
    QString longest;
    for (const QString& name : option.names())
        if (name.size() > longest.size())
            longest = name;
    return (longest.size() > 1 ? "--" : "-") + longest.toUtf8();
}

} // namespace

Command::Command(const QStringList& args, const QString& word, const QString& title, const QString& help)
    : args_(args),
      debugOption_(QStringList{"d", "debug"}, "debug level, e/w/i/d/v", "debug", "I")
{
    QString description = "\n" + title;
    if (!help.isEmpty())
        description += "\n" + help;
    parser_.setApplicationDescription(description);
    parser_.addHelpOption();
    parser_.addVersionOption();
    parser_.addPositionalArgument(word, QString());
    parser_.addOption(debugOption_);
    word_ = word;
}

void Command::addOption(const QCommandLineOption& option, OptionKind kind)
{
    parser_.addOption(option);
    if (kind == Required)
        required_ << option;
}

void Command::addListAnswer(const QCommandLineOption& option, const char* heading, const QStringList& choices)
{
    addListAnswer(option, heading, std::function<QStringList()>([choices] { return choices; }));
}

void Command::addListAnswer(const QCommandLineOption& option, const char* heading,
                            const std::function<QStringList()>& choices)
{
    listAnswers_.append(ListAnswer{option, heading, choices});
}

void Command::parse(CountKind kind)
{
    parser_.process(args_);
    // The files the command line names: no output is written into one of
    // them, and when one is the file standard output writes to, standard
    // output carries data and the messages go to standard error.
    const QStringList named = namedPaths(args_);
    noteNamedFiles(named);
    for (const QString& path : named) {
        if (namesStandardOutput(path)) {
            sendMessagesToStandardError();
            break;
        }
    }
    logger_ = Logger(new LoggerImpConsole, parser_.value(debugOption_));
    gCommandLogger = logger_;
    gCommandParsed = true;
    setOutputLogger(logger_);

    bool answered = false;
    for (const ListAnswer& a : listAnswers_) {
        if (parser_.value(a.option) != QLatin1String("list"))
            continue;
        // Choices first: finding them may log. Two messages: a message is one line.
        const QStringList choices = a.choices();
        logger_.info("%s", a.heading);
        logger_.info("  %s", choices.join(", ").toUtf8().constData());
        answered = true;
    }
    if (answered)
        ::exit(finishStandardOutput(0));

    int n = parser_.positionalArguments().size();
    bool good = kind == Exact ? n == positionalCount_ : n >= positionalCount_;
    if (!good) {
        // Counted as the help lists them: the command word is not one.
        const int wanted = positionalCount_ - 1;
        refuse(formatByteArray("%s takes %s%d argument%s, %d given", word_.toUtf8().constData(),
                               kind == Exact ? "" : "at least ", wanted, wanted == 1 ? "" : "s", n - 1));
    }
    for (const QCommandLineOption& option : required_) {
        if (!parser_.isSet(option))
            refuse("missing option " + optionName(option));
    }
}

void Command::refuse(const QByteArray& problem)
{
    logger_.error("%s", problem.constData());
    showHelp(-1);
}

void Command::showHelp(int exitCode)
{
    fflush(stdout);
    parser_.showHelp(exitCode);
}

QStringList Command::split(const QCommandLineOption& option, const QString& value, const char* syntax, int least,
                           int most, QChar separator)
{
    const QStringList parts = value.split(separator, Qt::KeepEmptyParts);
    if (parts.size() < least || parts.size() > (most < 0 ? least : most))
        refuse("invalid " + optionName(option) + ' ' + value.toUtf8() + ", " + syntax + " expected");
    return parts;
}

int Command::finish(bool ok, int level, const char* failure) const
{
    if (ok)
        return 0;
    switch (level) {
    case LogError: logger_.error("%s", failure); break;
    case LogWarning: logger_.warning("%s", failure); break;
    case LogDebug: logger_.debug("%s", failure); break;
    default: logger_.info("%s", failure); break;
    }
    return -1;
}

void makeStdoutLineBuffered()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

void prepareCommandProcess()
{
    // A standard descriptor the process was started without would go to
    // the next file opened, which would then take messages or results: each
    // gets /dev/null the wrong way round, so that using it fails as using a
    // closed one does, and a result that can't be written is told. Named
    // (/dev/stdin), it is refused as an output or an input: the null
    // device is no file of the command's.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        noteClosedAtStart(fd);
        const int got = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            ::close(got);
        }
    }
    captureStandardOutputErrors();
    temporaries::installSignalCleanup();
    // The exits that bypass runCommand (help, version, list answers) print
    // results too.
    atexit([] {
        if (!gOutputChecked && finishStandardOutput(0) != 0)
            _exit(255);
    });
}

int finishStandardOutput(int result)
{
    gOutputChecked = true;
    int err = standardOutputError();
    if (fflush(stdout) != 0 && !err)
        err = errno;
    if (!err && !ferror(stdout))
        return result;
    // A reader that went away (a pipe into head) wants no more, not a
    // message; anything else is a result lost, as for cat.
    const bool told = gCommandParsed ? gCommandLogger.enabled(LogError) : true;
    if (err != EPIPE && told) {
        QByteArray cause = strerror(err ? err : EIO);
        if (!cause.isEmpty())
            cause[0] = char(tolower(uchar(cause.at(0))));
        fprintf(stderr, "failed to write standard output: %s\n", cause.constData());
    }
    return -1;
}

int runCommand(int (*handler)(const QStringList&), const QStringList& args)
{
    std::set_terminate(onTerminate);
    int result = -1;
    try {
        result = handler(args);
    } catch (const std::bad_alloc&) {
        result = tellOutOfMemory();
    } catch (const std::length_error&) {
        result = tellOutOfMemory();
    }
    return finishStandardOutput(result);
}
