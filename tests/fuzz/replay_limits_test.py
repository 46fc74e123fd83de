"""The replay of kept inputs fails an input that hangs, grows past the
memory limit or asks for one block over it, as it fails one that crashes,
in every build: planted inputs fed to a target that misbehaves on each.

In a libFuzzer build the fuzz runs stop the same inputs with the same
limits, so what a run would keep the replay keeps failing. Every target's
replay reads its kept folder when it runs, so an input kept after CMake
ran is replayed without configuring again.

    replay_limits_test.py REPLAYER [libfuzzer] [--build=FUZZ_BUILD_DIR --kept=KEPT_ROOT]"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib'))
import korvex_test  # noqa: E402

REPLAYER = sys.argv.pop(1) if len(sys.argv) > 1 else None
LIBFUZZER = len(sys.argv) > 1 and sys.argv[1] == 'libfuzzer' and bool(sys.argv.pop(1))
# The build whose replay tests are checked, and the folder of the kept
# inputs.
WHERE = {}
for arg in [a for a in sys.argv[1:] if a.startswith(('--build=', '--kept='))]:
    sys.argv.remove(arg)
    WHERE[arg[2:arg.index('=')]] = arg[arg.index('=') + 1:]
# A case that checks one limit keeps the others out of its way: time
# enough for the growth or the huge block to meet its memory limit on a
# loaded machine (a sanitizer fills a block's shadow as it allocates), and
# memory enough for the hang, which gets a short time.
LIMITS = ['-timeout=600', '-rss_limit_mb=300', '-malloc_limit_mb=200']
SHORT = ['-timeout=1', '-rss_limit_mb=300', '-malloc_limit_mb=200']
HUGE = ['-timeout=600', '-rss_limit_mb=1000', '-malloc_limit_mb=200']


class ReplayLimitsTest(korvex_test.TempDirTest):
    def replay(self, *paths, limits=LIMITS):
        p = subprocess.run([REPLAYER, '--replay', *limits, *paths], capture_output=True)
        return p.returncode, p.stderr.decode('utf-8', 'replace')

    def test_each_planted_input_fails_naming_itself(self):
        # input, limits, what the replay says about it (None: a crash, told
        # by the sanitizer or the signal)
        cases = (
            (b'hang', SHORT, 'ran longer than the time limit'),
            (b'grow', LIMITS, 'took the process past the memory limit'),
            # (A sanitizer's allocator touches an eighth of a block at once.)
            (b'huge', HUGE, 'asked for more than the allocation limit'),
            (b'crash', LIMITS, None),
        )
        for data, limits, message in cases:
            with self.subTest(input=data):
                path = self.write(data.decode(), data)
                rc, err = self.replay(path, limits=limits)
                self.assertNotEqual(rc, 0, err)
                self.assertNotIn('1 inputs', err)
                if message:
                    self.assertIn('replay: %s: %s' % (path, message), err)

    def test_a_folder_fails_on_its_one_bad_input(self):
        self.write('kept/a-fine', b'fine')
        self.write('kept/b-hang', b'hang')
        self.write('kept/c-fine', b'fine again')
        rc, err = self.replay(self.path('kept'), limits=SHORT)
        self.assertNotEqual(rc, 0, err)
        self.assertIn('b-hang: ran longer than the time limit', err)
        self.assertNotIn('c-fine', err)

    def test_harmless_inputs_pass(self):
        self.write('kept/a', b'fine')
        self.write('kept/b', b'hangs not')
        rc, err = self.replay(self.path('kept'))
        self.assertEqual(rc, 0, err)
        self.assertIn('replay: 2 inputs', err)

    def test_limits_default_to_those_of_the_fuzz_runs(self):
        # 3 GiB in one block is over the default 2048 MB without any option
        # but a time limit that cannot come first.
        rc, err = self.replay(self.write('huge', b'huge'), limits=['-timeout=600'])
        self.assertNotEqual(rc, 0, err)
        self.assertIn('asked for more than the allocation limit', err)

    def test_fuzz_runs_stop_the_planted_inputs(self):
        if not LIBFUZZER:
            self.skipTest('built without libFuzzer')
        # input, limits, what libFuzzer says
        cases = (
            (b'hang', SHORT, 'ERROR: libFuzzer: timeout after'),
            (b'grow', LIMITS, 'ERROR: libFuzzer: out-of-memory (used:'),
            (b'huge', HUGE, 'ERROR: libFuzzer: out-of-memory (malloc('),
        )
        for data, limits, message in cases:
            with self.subTest(input=data):
                # A seed folder, as run_fuzzers.sh gives; the input that
                # stopped the run is kept where -artifact_prefix says.
                seeds = os.path.dirname(self.write('seeds-%s/planted' % data.decode(), data))
                artifacts = self.path('artifacts-%s' % data.decode()) + os.sep
                os.mkdir(artifacts)
                p = subprocess.run([REPLAYER, *limits, '-runs=10', '-artifact_prefix=' + artifacts, seeds],
                                   capture_output=True, env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0'))
                err = p.stderr.decode('utf-8', 'replace')
                self.assertNotEqual(p.returncode, 0, err)
                self.assertIn(message, err)
                with open(os.path.join(artifacts, os.listdir(artifacts)[0]), 'rb') as kept:
                    self.assertEqual(kept.read(), data)

    def test_a_kept_folder_made_later_is_read_when_the_replay_runs(self):
        kept = self.path('kept') + os.sep
        rc, err = self.replay(self.write('seed', b'fine'), kept)
        self.assertEqual(rc, 0, err)
        self.assertIn('replay: 1 inputs', err)
        self.write('kept/crash-1', b'crash')
        rc, err = self.replay(self.write('seed', b'fine'), kept)
        self.assertNotEqual(rc, 0, err)
        self.assertIn('kept/crash-1', err)
        # Without the trailing "/" a missing path is a mistake.
        rc, err = self.replay(self.path('elsewhere'))
        self.assertNotEqual(rc, 0, err)
        self.assertIn('no such input', err)

    def test_every_target_replays_its_kept_folder(self):
        if not WHERE:
            self.skipTest('no build given')
        # The replay commands as CMake wrote them for ctest: fixed when CMake
        # ran, so each must name its kept folder whether that existed then.
        commands = {}
        with open(os.path.join(WHERE['build'], 'CTestTestfile.cmake')) as f:
            for line in f:
                m = re.match(r'add_test\((fuzz_replay_\w+) (.*)\)$', line.strip())
                if m:
                    commands[m.group(1)] = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
        with open(os.path.join(WHERE['build'], 'fuzzers.txt')) as f:
            names = f.read().split()
        self.assertGreater(len(names), 1)
        for name in names:
            with self.subTest(target=name):
                self.assertIn(os.path.join(WHERE['kept'], name) + os.sep, commands.get('fuzz_replay_' + name, []))

    def test_unknown_option_is_refused(self):
        rc, err = self.replay('-timeout=x', self.write('a', b'fine'))
        self.assertNotEqual(rc, 0)
        self.assertIn('unknown option -timeout=x', err)


if __name__ == '__main__':
    if not REPLAYER:
        sys.exit('usage: replay_limits_test.py REPLAYER')
    unittest.main()
