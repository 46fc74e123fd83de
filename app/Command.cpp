#include "Command.h"

#include "Format.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <unistd.h>

namespace {

// The logger of the command that parsed last: its level (-d) decides
// whether the report of memory that ran out is shown.
Logger gCommandLogger;
bool gCommandParsed = false;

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
    logger_ = Logger(new LoggerImpConsole, parser_.value(debugOption_));
    gCommandLogger = logger_;
    gCommandParsed = true;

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
    if (answered) {
        fflush(stdout);
        ::exit(0);
    }

    int n = parser_.positionalArguments().size();
    bool good = kind == Exact ? n == positionalCount_ : n >= positionalCount_;
    if (!good)
        showHelp(-1);
    for (const QCommandLineOption& option : required_) {
        if (!parser_.isSet(option))
            showHelp(-1);
    }
}

void Command::showHelp(int exitCode)
{
    fflush(stdout);
    parser_.showHelp(exitCode);
}

QStringList Command::split(const QString& value, int least, int most, QChar separator)
{
    const QStringList parts = value.split(separator, Qt::KeepEmptyParts);
    if (parts.size() < least || parts.size() > (most < 0 ? least : most))
        showHelp(-1);
    return parts;
}

quint32 Command::number(const QCommandLineOption& option, bool* ok) const
{
    return parseNumber(parser_.value(option), ok);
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

int runCommand(int (*handler)(const QStringList&), const QStringList& args)
{
    std::set_terminate(onTerminate);
    try {
        return handler(args);
    } catch (const std::bad_alloc&) {
        return tellOutOfMemory();
    } catch (const std::length_error&) {
        return tellOutOfMemory();
    }
}
