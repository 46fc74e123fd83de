// Attribute expressions through the script engine: values as 32 bits,
// names defined earlier, failures, and the variable dump.
#include "ExpressionEvaluator.h"
#include "HwdescTestSupport.h"
#include "ScriptHost.h"
#include "ScriptProcess.h"

#include <QDir>
#include <QTextStream>

namespace {

// Made before the evaluator member, which needs the application object.
struct AppFirst {
    AppFirst() { ensureApp(); }
};

class Evaluator : public ::testing::Test, private AppFirst
{
protected:
    ExpressionEvaluator eval;

    QString dump()
    {
        QString text;
        QTextStream out(&text);
        dumped = eval.dumpVariables(out);
        out.flush();
        return text;
    }
    bool dumped = false;
};

// Values leave as 32 bits (ECMAScript ToInt32): a negative one as its
// two's complement (the -1 and ~0 of masks), a fraction cut toward 0. A
// value whose whole part lies past -2^31..2^32-1, or that is no number, is
// refused, says which, and leaves the result alone: its low 32 bits would
// be some other number.
TEST_F(Evaluator, ValuesLeaveAs32BitsOrAreRefused)
{
    const struct { const char* expr; NumberRead read; quint32 value; } cases[] = {
        {"EXP2(4)", NumberRead::Good, 16},
        {"exp2(31)", NumberRead::Good, 0x80000000u},
        {"0x100 + 4", NumberRead::Good, 260},
        {"0x4000 + 4*EXP2(3)", NumberRead::Good, 0x4020},
        {"-1", NumberRead::Good, 0xFFFFFFFFu},
        {"~0", NumberRead::Good, 0xFFFFFFFFu},
        {"-2147483648", NumberRead::Good, 0x80000000u},
        {"1 << 31", NumberRead::Good, 0x80000000u},
        {"4294967295", NumberRead::Good, 0xFFFFFFFFu},
        {"EXP2(32) - 1", NumberRead::Good, 0xFFFFFFFFu},
        {"7.9", NumberRead::Good, 7},
        {"-0.5", NumberRead::Good, 0},
        {"'12'", NumberRead::Good, 12},
        {"100 % 7", NumberRead::Good, 2},   // a "%" stays as written
        {"EXP2(32)", NumberRead::OutOfRange, 0},
        {"4294967296 + 7", NumberRead::OutOfRange, 0},
        {"0x140001000", NumberRead::OutOfRange, 0},
        {"-2147483649", NumberRead::OutOfRange, 0},
        {"1/0", NumberRead::OutOfRange, 0},
        {"-1/0", NumberRead::OutOfRange, 0},
        {"'abc'", NumberRead::NoNumber, 0},   // a text that is no number
        {"0/0", NumberRead::NoNumber, 0},
        {"({})", NumberRead::NoNumber, 0},
    };
    for (const auto& c : cases) {
        quint32 value = 0xDEADBEEF;
        EXPECT_EQ(eval.evaluate(c.expr, value), c.read == NumberRead::Good) << c.expr;
        EXPECT_EQ(eval.misfit(), c.read) << c.expr;
        EXPECT_EQ(value, c.read == NumberRead::Good ? c.value : 0xDEADBEEF) << c.expr;
        EXPECT_EQ(eval.fault(), QString()) << c.expr;
    }
    // A variable the same; a script error is no misfit.
    quint32 value = 7;
    EXPECT_FALSE(eval.defineVariable("WIDE", "0xFFFFFFFF + 1", value));
    EXPECT_EQ(eval.misfit(), NumberRead::OutOfRange);
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(eval.evaluate("1 +", value));
    EXPECT_EQ(eval.misfit(), NumberRead::Good);
    ASSERT_TRUE(eval.evaluate("WIDE - 1", value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(Evaluator, FailuresLeaveTheResultAlone)
{
    quint32 value = 0;
    ASSERT_TRUE(eval.evaluate("5", value));
    for (const char* bad : {"0x", "1 +", "nosuchname", "(function(){ throw 1; })()", ""}) {
        quint32 kept = 42;
        EXPECT_FALSE(eval.evaluate(bad, kept)) << bad;
        EXPECT_EQ(kept, 42u) << bad;
    }
}

// A description is a script: one that never ends is stopped and fails,
// and the expressions after it run as usual.
TEST_F(Evaluator, EndlessScriptsAreStopped)
{
    eval.setTimeLimitMs(kEndlessLimitMs);
    for (const char* endless : {"1;while(1){}", "(function f(){for(;;);})()", "Function('while(1)0')()"}) {
        quint32 value = 42;
        EXPECT_FALSE(eval.evaluate(endless, value)) << endless;
        EXPECT_EQ(value, 42u) << endless;
        EXPECT_FALSE(eval.defineVariable("LOOP", endless, value)) << endless;
        ASSERT_TRUE(eval.evaluate("EXP2(3) + 1", value)) << endless;
        EXPECT_EQ(value, 9u);
    }
}

TEST_F(Evaluator, DefinedNamesAreCaseSensitiveVariables)
{
    quint32 value = 0;
    ASSERT_TRUE(eval.defineVariable("BASE", "0x4000", value));
    EXPECT_EQ(value, 0x4000u);
    ASSERT_TRUE(eval.evaluate("BASE + 0x10", value));
    EXPECT_EQ(value, 0x4010u);
    quint32 kept = 1;
    EXPECT_FALSE(eval.evaluate("base + 0x10", kept));
    EXPECT_EQ(kept, 1u);

    ASSERT_TRUE(eval.defineVariable("NEG", "-2", value));
    EXPECT_EQ(value, 0xFFFFFFFEu);
    eval.defineNumber("ALL", 0xFFFFFFFFu);
    ASSERT_TRUE(eval.evaluate("ALL - 1", value));
    EXPECT_EQ(value, 0xFFFFFFFEu);
    EXPECT_FALSE(eval.evaluate("ALL + 1", value));   // 4294967296 in the script: no 32-bit value
}

TEST_F(Evaluator, DefineVariableFailsOnScriptErrors)
{
    quint32 value = 9;
    EXPECT_FALSE(eval.defineVariable("new", "1", value));   // reserved word
    EXPECT_FALSE(eval.defineVariable("X", "1 +", value));
    EXPECT_FALSE(eval.defineVariable("Y", "missing", value));
    EXPECT_EQ(value, 9u);
    EXPECT_FALSE(eval.defineVariable("1abc", "1", value));   // no identifier
}

TEST_F(Evaluator, DumpListsOnlyTheDescriptionsVariables)
{
    quint32 value = 0;
    ASSERT_TRUE(eval.defineVariable("BASE", "0x10", value));
    eval.defineNumber("TOP", 0xFFFFFFFFu);
    ASSERT_TRUE(eval.evaluate("BASE * 2", value));
    ASSERT_TRUE(eval.defineVariable("HALF", "1/2", value));
    EXPECT_EQ(dump(), "BASE: 16\nTOP: 4294967295\nHALF: 0.5\n");
    EXPECT_TRUE(dumped);
    const QString text = dump();
    for (const char* hidden : {"EXP2", "exp2", "tmp_eval_var", "Math", "Object"})
        EXPECT_FALSE(text.contains(QString(hidden) + ":")) << hidden;
}

TEST_F(Evaluator, FreshEvaluatorDumpsNothing)
{
    EXPECT_EQ(dump(), "");
}

TEST_F(Evaluator, EndlessScriptsStopAtTheTimeLimit)
{
    EXPECT_EQ(eval.timeLimitMs(), ExpressionEvaluator::kDefaultTimeLimitMs);
    eval.setTimeLimitMs(kEndlessLimitMs);
    const char* endless[] = {
        "(function(){ for(;;){} })()",
        "0; while (true) {}",
        "({valueOf: function() { for (;;) {} }})",   // runs in the conversion
        "(function f() { try { for (;;) {} } finally { f(); } })()",
    };
    for (const char* expr : endless) {
        quint32 kept = 42;
        EXPECT_FALSE(eval.evaluate(expr, kept)) << expr;
        EXPECT_TRUE(eval.timedOut()) << expr;
        EXPECT_EQ(kept, 42u) << expr;
        // The engine works again for the next expression.
        quint32 value = 0;
        EXPECT_TRUE(eval.evaluate("6 * 7", value)) << expr;
        EXPECT_FALSE(eval.timedOut()) << expr;
        EXPECT_EQ(value, 42u) << expr;
    }
    quint32 kept = 7;
    EXPECT_FALSE(eval.defineVariable("V", "(function(){ for(;;){} })()", kept));
    EXPECT_TRUE(eval.timedOut());
    EXPECT_EQ(kept, 7u);

    // A plain error is no time-out.
    EXPECT_FALSE(eval.evaluate("1 +", kept));
    EXPECT_FALSE(eval.timedOut());
}

TEST_F(Evaluator, DefinitionsAndTheDumpAreGuardedToo)
{
    eval.setTimeLimitMs(kEndlessLimitMs);
    quint32 value = 0;
    ASSERT_TRUE(eval.defineVariable(
        "T", "Object.defineProperty(this, 'S', {set: function(x) { for (;;) {} }, get: function() { return 1; }}) && 1",
        value));
    EXPECT_FALSE(eval.defineNumber("S", 3));
    EXPECT_TRUE(eval.timedOut());
    EXPECT_TRUE(eval.defineNumber("N", 3));
    EXPECT_FALSE(eval.timedOut());

    // A value whose text never ends fails the dump, after the lines before it.
    ASSERT_TRUE(eval.defineVariable("W", "({valueOf: function() { return 5; }, toString: function() { for (;;) {} }})",
                                    value));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(dump(), "T: 1\nS: 1\nN: 3\n");
    EXPECT_FALSE(dumped);
    EXPECT_TRUE(eval.timedOut());
    EXPECT_EQ(eval.fault(), kEndlessLimitText);
}

namespace {

// One step of a description: a variable, a numbered name, or an expression.
struct Step {
    enum Kind { Define, Number, Evaluate } kind;
    const char* name;
    const char* text;
    quint32 number;
};

// What each step gave: success and value.
QStringList replay(ExpressionEvaluator& eval, const std::vector<Step>& steps)
{
    QStringList out;
    for (const Step& s : steps) {
        quint32 value = 0xDEADBEEF;
        bool ok = false;
        switch (s.kind) {
        case Step::Define: ok = eval.defineVariable(s.name, s.text, value); break;
        case Step::Number: ok = eval.defineNumber(s.name, s.number); break;
        case Step::Evaluate: ok = eval.evaluate(s.text, value); break;
        }
        out << QString("%1 %2: %3 0x%4").arg(s.name, s.text).arg(ok).arg(value, 8, 16, QChar('0'));
    }
    return out;
}

// A description's definitions and expressions, arithmetic and script.
std::vector<Step> descriptionSteps()
{
    return {
        {Step::Define, "BASE", "0x40000000", 0},
        {Step::Define, "STRIDE", "EXP2(12)", 0},
        {Step::Define, "NEG", "-2", 0},
        {Step::Define, "HALF", "1/2", 0},
        {Step::Define, "BIG", "0xFFFFFFFF + 1", 0},
        {Step::Define, "HUGE", "EXP2(60) + 1", 0},
        {Step::Define, "OCT", "010", 0},
        {Step::Number, "ENTRY", "", 0xFFFFFFFFu},
        {Step::Number, "ZERO", "", 0},
        {Step::Evaluate, "", "BASE + 0x1000 + STRIDE", 0},
        {Step::Evaluate, "", "BASE * 4", 0},
        {Step::Evaluate, "", "-1 >>> 0", 0},
        {Step::Evaluate, "", "-1 >> 28", 0},
        {Step::Evaluate, "", "1 << 31", 0},
        {Step::Evaluate, "", "1 << 32", 0},
        {Step::Evaluate, "", "1 << -1", 0},
        {Step::Evaluate, "", "0x80000000 | 0", 0},
        {Step::Evaluate, "", "~0", 0},
        {Step::Evaluate, "", "~BASE", 0},
        {Step::Evaluate, "", "7 % -3", 0},
        {Step::Evaluate, "", "-7 % 3", 0},
        {Step::Evaluate, "", "5 / 2 * 4", 0},
        {Step::Evaluate, "", "NEG * NEG * NEG", 0},
        {Step::Evaluate, "", "NEG >>> 1", 0},
        {Step::Evaluate, "", "ENTRY + 1", 0},
        {Step::Evaluate, "", "ENTRY & 0xFF00", 0},
        {Step::Evaluate, "", "ENTRY ^ BASE | ZERO", 0},
        {Step::Evaluate, "", "(1 + 2) * 3 - 4 / 2", 0},
        {Step::Evaluate, "", "1 + 2 * 3 << 1 | 1 ^ 3 & 5", 0},
        {Step::Evaluate, "", "- - 5 + + - 3", 0},
        {Step::Evaluate, "", "EXP2(31) * 2 + exp2(3)", 0},
        {Step::Evaluate, "", "EXP2(-1) * 4", 0},
        {Step::Evaluate, "", "EXP2(0.5) * 1000", 0},
        {Step::Evaluate, "", "exp2(53) + 1", 0},
        {Step::Evaluate, "", "HALF * 6", 0},
        {Step::Evaluate, "", "HUGE - EXP2(60)", 0},
        {Step::Evaluate, "", "BIG + OCT", 0},
        {Step::Evaluate, "", "08 + 0X1f", 0},
        {Step::Evaluate, "", "1e3 + .5 * 4 + 1.5", 0},
        {Step::Evaluate, "", "123456789012345 * 1000", 0},
        {Step::Evaluate, "", "9007199254740993", 0},
        {Step::Evaluate, "", "0xFFFFFFFFFFFFFFFF", 0},
        {Step::Evaluate, "", "1/0", 0},
        {Step::Evaluate, "", "1/(-0) + 5", 0},
        {Step::Evaluate, "", "\n 1\n +\t2 ", 0},
        {Step::Evaluate, "", "tmp_eval_var + 1", 0},
        {Step::Evaluate, "", "ZERO", 0},
        {Step::Evaluate, "", "tmp_eval_var + 1", 0},
        {Step::Evaluate, "", "this", 0},
        {Step::Evaluate, "", "EXP2", 0},
        {Step::Evaluate, "", "missing + 1", 0},
        {Step::Evaluate, "", "STRIDE(2)", 0},
        {Step::Evaluate, "", "--5", 0},
        {Step::Evaluate, "", "1 +", 0},
        {Step::Evaluate, "", "0x", 0},
        {Step::Evaluate, "", "", 0},
        {Step::Define, "UNSET", "nosuch", 0},
        {Step::Evaluate, "", "UNSET + 1", 0},
        {Step::Define, "toString", "5", 0},
        {Step::Define, "BASE", "BASE + 1", 0},
        {Step::Number, "STRIDE", "", 3},
        {Step::Evaluate, "", "BASE + STRIDE", 0},
        {Step::Define, "new", "1", 0},
        {Step::Define, "Math2", "Math.max(1, 2)", 0},
        // From here on both run everything through the engine, which can
        // tell how each name was made and in which order.
        {Step::Evaluate, "", "BASE + STRIDE + ENTRY + Math2", 0},
        {Step::Evaluate, "", "Object.getOwnPropertyDescriptor(this, 'BASE').configurable ? 1 : 2", 0},
        {Step::Evaluate, "", "Object.getOwnPropertyDescriptor(this, 'ENTRY').writable ? 1 : 2", 0},
        {Step::Evaluate, "", "Object.getOwnPropertyDescriptor(this, 'toString').configurable ? 1 : 2", 0},
        {Step::Evaluate, "", "Object.keys(this).indexOf('ENTRY')", 0},
        {Step::Evaluate, "", "Object.keys(this).indexOf('tmp_eval_var')", 0},
        {Step::Evaluate, "", "Object.keys(this).indexOf('HALF')", 0},
        {Step::Define, "AFTER", "EXP2(4)", 0},
        {Step::Number, "LAST", "", 7},
    };
}

} // namespace

// Plain arithmetic is worked out without the engine; an evaluator whose
// every text reaches the engine (text that is no plain arithmetic turns the
// shortcut off for good) must give the same results, failures, variables
// (down to their attributes and order) and dump.
TEST(EvaluatorShortcut, AgreesWithTheEngineStepByStep)
{
    ensureApp();
    const std::vector<Step> steps = descriptionSteps();
    ExpressionEvaluator shortcut;
    ExpressionEvaluator engineOnly;
    // Text that is no arithmetic turns the shortcut off; a syntax error
    // defines nothing on the way.
    quint32 ignored = 0;
    ASSERT_FALSE(engineOnly.evaluate("1 +", ignored));

    const QStringList expected = replay(engineOnly, steps);
    EXPECT_EQ(replay(shortcut, steps), expected);
    // Spot checks that the engine's answers are the expected ones.
    EXPECT_TRUE(expected.contains(" BASE + 0x1000 + STRIDE: 1 0x40002000"));
    EXPECT_TRUE(expected.contains(" 1 << 32: 1 0x00000001"));
    EXPECT_TRUE(expected.contains(" -7 % 3: 1 0xffffffff"));

    QString shortcutDump;
    QString engineDump;
    QTextStream a(&shortcutDump);
    QTextStream b(&engineDump);
    shortcut.dumpVariables(a);
    engineOnly.dumpVariables(b);
    a.flush();
    b.flush();
    EXPECT_EQ(shortcutDump, engineDump);
    EXPECT_TRUE(engineDump.startsWith("BASE: 1073741825\nSTRIDE: 3\nNEG: -2\nHALF: 0.5\n")) << engineDump.toStdString();
}

// The dump of an evaluator that never needed the engine still lists every
// name in the order the description defined it.
TEST(EvaluatorShortcut, DeferredDefinitionsKeepTheirOrder)
{
    ensureApp();
    // The same definitions, once worked out in process and once after a
    // first expression sent the evaluator to the engine.
    QString dumps[2];
    for (int engine = 0; engine < 2; ++engine) {
        ExpressionEvaluator eval;
        quint32 value = 0;
        if (engine)
            ASSERT_FALSE(eval.evaluate("1 +", value));
        for (const char* name : {"Z", "A", "M", "B"})
            ASSERT_TRUE(eval.defineVariable(name, "0x10 + 1", value));
        ASSERT_TRUE(eval.defineNumber("A", 9));
        ASSERT_TRUE(eval.evaluate("Z * 2", value));
        EXPECT_EQ(value, 34u);
        ASSERT_TRUE(eval.defineVariable("NEG", "-5", value));
        // Past 32 bits: refused, and defined all the same, as the engine
        // keeps what its statement did.
        EXPECT_FALSE(eval.defineVariable("TOP", "EXP2(52) * 2 - 1", value));
        EXPECT_EQ(eval.misfit(), NumberRead::OutOfRange);
        ASSERT_TRUE(eval.defineVariable("M", "0", value));
        QTextStream out(&dumps[engine]);
        EXPECT_TRUE(eval.dumpVariables(out));
        out.flush();
    }
    EXPECT_EQ(dumps[0], "Z: 17\nA: 9\nM: 0\nB: 17\nNEG: -5\nTOP: 9007199254740991\n");
    EXPECT_EQ(dumps[1], dumps[0]);
}

// The table of names the evaluator leaves to the engine is the engine's.
TEST(EvaluatorEngine, GlobalNamesTableIsTheEngines)
{
    ensureApp();
    ScriptHost host;
    QStringList engine = host.globalNames();
    QStringList table = ExpressionEvaluator::engineGlobalNames();
    engine.sort();
    table.sort();
    EXPECT_EQ(table, engine);
}

// The engine in the test's own process answers as the helper does, results
// and dump alike.
TEST(EvaluatorEngine, InProcessEngineAgreesWithTheHelper)
{
    ensureApp();
    const std::vector<Step> steps = descriptionSteps();
    QString helperDump;
    QString inProcessDump;
    QStringList helperResults;
    QStringList inProcessResults;
    {
        ExpressionEvaluator helper;
        helperResults = replay(helper, steps);
        QTextStream out(&helperDump);
        EXPECT_TRUE(helper.dumpVariables(out));
    }
    ExpressionEvaluator::setScriptLinkFactory(makeInProcessScriptLink);
    {
        ExpressionEvaluator inProcess;
        inProcessResults = replay(inProcess, steps);
        QTextStream out(&inProcessDump);
        EXPECT_TRUE(inProcess.dumpVariables(out));
    }
    ExpressionEvaluator::setScriptLinkFactory({});
    EXPECT_EQ(inProcessResults, helperResults);
    EXPECT_EQ(inProcessDump, helperDump);
    EXPECT_TRUE(helperDump.contains("\nMath2: 2\n")) << helperDump.toStdString();
}

// A helper that can't be started, ends, answers too much or nonsense, or
// does not answer in time fails the call that met it, with its reason, and
// every later call that needs the engine; arithmetic without the engine
// goes on. Only the helper's own word says it ran out of memory, never its
// exit code alone.
TEST(EvaluatorEngine, BrokenHelpersFailWithTheirReason)
{
    ensureApp();
    const QString fake = KORVEX_FAKE_SCRIPT_HELPER;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A helper that is there but can't be run: a file without execute
    // permission, a folder, a file that is no program.
    const QString plain = dir.filePath("plain");
    ASSERT_TRUE(QFile::copy(fake, plain));
    ASSERT_TRUE(QFile::setPermissions(plain, QFile::ReadOwner | QFile::WriteOwner));
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString noProgram = dir.filePath("no-program");
    ASSERT_TRUE(writeText(noProgram, QByteArray(64, '\x7f')));
    ASSERT_TRUE(QFile::setPermissions(noProgram, QFile::ReadOwner | QFile::ExeOwner));
    // How the helper ended, as the fuzz targets learn it: only the limits
    // and korvex's own kill are planned; a helper that never started did
    // not end.
    using Ending = ScriptProcess::Ending;
    const QVector<Ending> none;
    const struct {
        const char* mode;
        QString program;
        QString fault;
        bool timedOut;
        QVector<Ending> endings;
    } cases[] = {
        {"", "/nonexistent/korvex-script", "script engine /nonexistent/korvex-script not found", false, none},
        {"", plain, "script engine " + plain + " is not executable", false, none},
        {"", folder, "failed to start script engine " + folder + ": Is a directory", false, none},
        {"", noProgram, "failed to start script engine " + noProgram + ": Exec format error", false, none},
        {"mute", fake, "script engine ended with exit code 0", false, {Ending::Fault}},
        {"exit3", fake, "script engine ended with exit code 3", false, {Ending::Fault}},
        {"stranger", fake, "script engine " + fake + " does not belong to this program", false, {Ending::Fault}},
        {"silent", fake, kEndlessLimitText, true, {Ending::Late}},
        {"huge", fake, "script engine sent a reply over 16777216 bytes", false, {Ending::Fault}},
        {"garbage", fake, "script engine sent a malformed reply", false, {Ending::Fault}},
        {"oom", fake, "script engine ran out of memory", false, {Ending::OutOfMemory}},
        {"crash", fake, "script engine ended by signal 11 (Segmentation fault)", false, {Ending::Fault}},
        {"cpu", fake, "script engine ran out of CPU time", false, {Ending::CpuLimit}},
    };
    QVector<Ending> endings;
    QStringList texts;
    ScriptProcess::watchEndings([&](Ending ending, const QString& how) {
        endings.append(ending);
        texts.append(how);
    });
    struct Unwatch {
        ~Unwatch() { ScriptProcess::watchEndings({}); }
    } unwatch;
    for (const auto& c : cases) {
        endings.clear();
        texts.clear();
        qputenv("KORVEX_FAKE_HELPER", c.mode);
        ExpressionEvaluator::setScriptHelper(c.program);
        {
            ExpressionEvaluator eval;
            eval.setTimeLimitMs(kEndlessLimitMs);
            quint32 value = 0;
            ASSERT_TRUE(eval.defineVariable("BASE", "0x100", value)) << c.mode;
            EXPECT_FALSE(eval.evaluate("Math.max(BASE, 2)", value)) << c.mode;
            EXPECT_EQ(eval.fault(), c.fault) << c.mode;
            EXPECT_EQ(eval.timedOut(), c.timedOut) << c.mode;
            EXPECT_EQ(value, 0x100u) << c.mode;

            EXPECT_FALSE(eval.defineVariable("X", "[1].length", value)) << c.mode;
            EXPECT_EQ(eval.fault(), c.fault) << c.mode;
            QString text;
            QTextStream out(&text);
            EXPECT_FALSE(eval.dumpVariables(out)) << c.mode;
            EXPECT_EQ(eval.fault(), c.fault) << c.mode;
            ASSERT_TRUE(eval.evaluate("BASE + 1", value)) << c.mode;
            EXPECT_EQ(value, 0x101u) << c.mode;
            EXPECT_EQ(eval.fault(), "") << c.mode;
        }
        EXPECT_EQ(endings, c.endings) << c.mode;
        // A fault is told as the user reads it; korvex stopped the one
        // whose reply it could not use.
        const QString told = c.mode == QByteArray("garbage")
                                 ? QString("script engine stopped after a reply that could not be used")
                                 : c.fault;
        if (c.endings.value(0) == Ending::Fault)
            EXPECT_EQ(texts.value(0), told) << c.mode;
    }
    // The real helper, used and let go, ends as planned.
    endings.clear();
    qunsetenv("KORVEX_FAKE_HELPER");
    ExpressionEvaluator::setScriptHelper(KORVEX_SCRIPT_HELPER);
    {
        ExpressionEvaluator eval;
        quint32 value = 0;
        ASSERT_TRUE(eval.evaluate("[1, 2].length", value));
        EXPECT_EQ(value, 2u);
    }
    EXPECT_EQ(endings, QVector<Ending>{Ending::Done});
}

// Runs that each stay inside the time limit still end at the budget of
// the whole description, also a run that the budget cuts short.
TEST(EvaluatorEngine, SlowScriptsShareOneBudget)
{
    ensureApp();
    ExpressionEvaluator eval;
    // The helper's start counts against the budget too: 4 s leave room for
    // a slow one on a busy machine. Each run's own limit is far beyond the
    // budget, so only the budget can stop one.
    eval.setTimeLimitMs(20000);
    eval.setBudgetMs(4000);
    EXPECT_EQ(eval.budgetMs(), 4000);
    const QString slow = "(function() { var t = Date.now(); while (Date.now() - t < 300); return 1; })()";
    quint32 value = 0;
    int finished = 0;
    while (finished < 20 && eval.defineVariable(QString("S%1").arg(finished), slow, value))
        ++finished;
    // Twenty runs would take 6 s.
    EXPECT_LT(finished, 14);
    EXPECT_TRUE(eval.timedOut());
    EXPECT_EQ(eval.fault(), "scripts ran past the time budget of 4000 ms for the description");
    EXPECT_FALSE(eval.evaluate("[1, 2].length", value));
    EXPECT_EQ(eval.fault(), "scripts ran past the time budget of 4000 ms for the description");
}

}  // namespace
