// Attribute expressions through the script engine: values as 32 bits,
// names defined earlier, failures, and the variable dump.
#include "ExpressionEvaluator.h"
#include "HwdescTestSupport.h"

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

    QString dump() const
    {
        QString text;
        QTextStream out(&text);
        eval.dumpVariables(out);
        out.flush();
        return text;
    }
};

} // namespace

TEST_F(Evaluator, ExpressionsGiveTheirLow32Bits)
{
    const struct { const char* expr; quint32 value; } cases[] = {
        {"EXP2(4)", 16},
        {"exp2(31)", 0x80000000u},
        {"EXP2(32)", 0},
        {"0x100 + 4", 260},
        {"0x4000 + 4*EXP2(3)", 0x4020},
        {"-1", 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296 + 7", 7},
        {"'abc'", 0},          // a text that is no number
        {"1/0", 0},            // infinity
        {"7.9", 7},
        {"'12'", 12},
        {"100 % 7", 2},        // a "%" stays as written
    };
    for (const auto& c : cases) {
        quint32 value = 0xDEADBEEF;
        EXPECT_TRUE(eval.evaluate(c.expr, value)) << c.expr;
        EXPECT_EQ(value, c.value) << c.expr;
    }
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
    eval.setTimeLimitMs(200);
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
    ASSERT_TRUE(eval.evaluate("ALL + 1", value));
    EXPECT_EQ(value, 0u);   // 4294967296 in the script, 0 in 32 bits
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
    eval.setTimeLimitMs(50);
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
    eval.setTimeLimitMs(50);
    quint32 value = 0;
    ASSERT_TRUE(eval.defineVariable(
        "T", "Object.defineProperty(this, 'S', {set: function(x) { for (;;) {} }, get: function() { return 1; }}) && 1",
        value));
    EXPECT_FALSE(eval.defineNumber("S", 3));
    EXPECT_TRUE(eval.timedOut());
    EXPECT_TRUE(eval.defineNumber("N", 3));
    EXPECT_FALSE(eval.timedOut());

    // A value whose text never ends still gives its line.
    ASSERT_TRUE(eval.defineVariable("W", "({valueOf: function() { return 5; }, toString: function() { for (;;) {} }})",
                                    value));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(dump(), "T: 1\nS: 1\nN: 3\nW: undefined\n");
    EXPECT_TRUE(eval.timedOut());
}
