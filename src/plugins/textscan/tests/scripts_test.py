"""The search scripts' rules, run as the parser runs them (common start +
script in one module). usage: scripts_test.py <scripts dir> <PyLib3.11.zip>"""
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPTS_DIR, ZIP = sys.argv[1], sys.argv[2]
del sys.argv[1:]

# The plug-in's module "_vexatextscan" (built into the plug-in; the parser's
# tests run it): here a stand-in that records log lines and keeps every
# expression with Python's engine.
HOST = type(sys)("_vexatextscan")
HOST.logged = []
HOST.log = HOST.logged.append
HOST.expired = lambda: False
HOST.compile = lambda pattern, ignore_case: None
HOST.WHOLE_FILE_BOUND = 1 << 26
HOST.buffer = bytearray  # the plug-in gives a bytearray with large pages
HOST.scan_lines = lambda text: (text.count(b"\n"), b"\r" in text)
HOST.digest = lambda data: __import__("hashlib").sha256(data).hexdigest()[:16]
sys.modules["_vexatextscan"] = HOST
HOST_SOURCE = ("import sys\nh = type(sys)('_vexatextscan')\nh.log = lambda t: None\n"
               "h.expired = lambda: False\nh.compile = lambda p, i: None\n"
               "h.WHOLE_FILE_BOUND = 1 << 26\nsys.modules['_vexatextscan'] = h\n")


def load(name):
    g = {"__name__": "telemetryloggrep", "__builtins__": __builtins__}
    with open(os.path.join(SCRIPTS_DIR, "common.py")) as f:
        common = f.read()
    with open(os.path.join(SCRIPTS_DIR, name)) as f:
        exec(compile(common + "\n" + f.read(), name, "exec"), g)
    return g


WORD, LINE, TEXT, BLOCK = (load(n) for n in ("wordsearch.py", "linesearch.py", "textsearch.py",
                                              "blocksearch.py"))
OUT_OF_TIME = WORD["OUT_OF_TIME"]


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def log(self, data, name="a.log"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def grep(self, script, data, kw, before=0, after=0, case=False, occur=0, mark="None",
             maxsize=100000):
        return script["greplines"](self.log(data), kw, str(before), str(after),
                                   "True" if case else "False", str(occur), mark, str(maxsize))


class WordAndLine(Base):
    TEN = b"".join(b"line %d ERROR\n" % i for i in range(10))

    def test_table(self):
        data = b"a\nERROR one\nb\nc\nerror two\nd\n"
        cases = [
            # script, kw, before, after, case, occur, mark, expected
            (WORD, "ERROR", 0, 0, True, 0, "None", [b"ERROR one\n", b"d\n"]),
            (WORD, "ERROR", 0, 0, False, 0, "None", [b"ERROR one\n", b"error two\n", b"d\n"]),
            (WORD, "ERROR", 2, 0, False, 0, "None", [b"a\nERROR one\n", b"b\nc\nerror two\n", b"d\n"]),
            (WORD, "one", 0, 9, False, 0, "None", [b"ERROR one\nb\nc\nerror two\nd\n", b"d\n"]),
            (WORD, "a", 2, 1, False, 0, "None", [b"a\nERROR one\n", b"d\n"]),  # first line
            (WORD, "ERROR", 0, 0, False, 0, "b", [b"error two\n", b"d\n"]),  # after bookmark
            (WORD, "ERROR", 5, 0, False, 0, "b", [b"c\nerror two\n", b"d\n"]),  # context clipped
            (WORD, "ERROR", 0, 0, False, 0, "d\n", [b"d\n"]),  # last line: only the bookmark
            (WORD, "ERROR", 0, 0, False, 0, "gone", [b"ERROR one\n", b"error two\n", b"d\n"]),
            (WORD, "missing", 0, 0, False, 0, "None", [b"d\n"]),
            (LINE, "^e.r", 0, 0, False, 0, "None", [b"ERROR one\n", b"error two\n", b"d\n"]),
            (LINE, "^e.r", 0, 0, True, 0, "None", [b"error two\n", b"d\n"]),
            (LINE, "one$", 1, 1, True, 0, "None", [b"a\nERROR one\nb\n", b"d\n"]),
        ]
        for script, kw, b, a, case, occur, mark, expected in cases:
            with self.subTest(kw=kw, b=b, a=a, case=case, mark=mark):
                self.assertEqual(self.grep(script, data, kw, b, a, case, occur, mark), expected)

    def test_overlapping_contexts_repeat_lines(self):
        self.assertEqual(self.grep(WORD, b"x\nE1\nE2\ny\n", "E", 1, 1)[:2],
                         [b"x\nE1\nE2\n", b"E1\nE2\ny\n"])

    def test_max_occur_keeps_the_newest(self):
        got = self.grep(WORD, self.TEN, "ERROR", occur=3)
        self.assertEqual(got[:-1], [b"line 7 ERROR\n", b"line 8 ERROR\n", b"line 9 ERROR\n"])

    def test_repeated_bookmark_line_first_one_wins(self):
        data = b"same\nE1\nsame\nE2\nlast\n"
        self.assertEqual(self.grep(WORD, data, "E", case=True, mark="same"), [b"E1\n", b"E2\n", b"last\n"])

    def test_size_limit_counts_37(self):
        data = b"0123456789\n"  # one hit of 11 bytes
        self.assertEqual(self.grep(WORD, data, "0", maxsize=48)[0], data)
        self.assertEqual(self.grep(WORD, data, "0", maxsize=47)[0], b"Grep size exceeded")
        self.assertEqual(self.grep(WORD, data, "nothing", maxsize=0), [data])  # no hit, no check
        self.assertEqual(self.grep(WORD, self.TEN, "ERROR", occur=0, maxsize=60)[0],
                         b"Grep size exceeded")

    def test_crlf_and_utf16(self):
        self.assertEqual(self.grep(WORD, b"a\r\nERR\r\n", "ERR"), [b"ERR\n", b"ERR\n"])
        text = "x\r\nfehler \u00e9 \u0130\nlast"
        for bom, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
            with self.subTest(codec=codec):
                got = self.grep(WORD, bom + text.encode(codec), "FEHLER \u00c9")
                self.assertEqual(got, ["fehler \u00e9 \u0130\n".encode(), b"last"])
                odd = bom + text.encode(codec) + b"\x41"  # half a character
                self.assertEqual(self.grep(WORD, odd, "last")[0], "last\ufffd".encode())

    def test_invalid_utf8_bookmark_matches_its_line(self):
        data = b"caf\xe9 1\nERR a\ncaf\xe9 2\nERR b\nend\n"
        self.assertEqual(self.grep(WORD, data, "ERR", mark="caf\ufffd 2\n"), [b"ERR b\n", b"end\n"])
        self.assertEqual(self.grep(WORD, b"x\ncaf\xe9\n", "ERR", mark="caf\ufffd\n"),
                         ["caf\ufffd\n".encode()])

    def test_empty_file_and_no_lines_to_search(self):
        self.assertEqual(self.grep(WORD, b"", "x"), [])
        self.assertEqual(self.grep(WORD, b"a\nb\n", "x", mark="b\n"), [b"b\n"])
        self.assertEqual(self.grep(WORD, b"a\nb\n", "x", mark="b"), [])  # nothing after it

    def test_python3_syntax_errors_raise(self):
        import re
        with self.assertRaises(re.error):
            self.grep(LINE, b"x\n", "\\e")


class OutOfTime(Base):
    """Runs that stop when the budget runs out and go on from their bookmark,
    as the plug-in chains them: together they find what one run finds."""

    def setUp(self):
        super().setUp()
        for script in (WORD, LINE):
            script["CHUNK"], script["LINE_CAP"] = 64, 100
        self.addCleanup(self.restore)

    @staticmethod
    def restore():
        HOST.expired = lambda: False
        for script in (WORD, LINE):
            script["CHUNK"], script["LINE_CAP"] = 1 << 20, 1 << 20

    def runs(self, script, path, kw, checks, mark="None"):
        """(hits of every run, runs, last bookmark): each run's budget runs out
        after `checks` looks at it."""
        hits, runs = [], 0
        while True:
            runs += 1
            seen = [0]

            def expired():
                seen[0] += 1
                return seen[0] > checks
            HOST.expired = expired
            got = script["greplines"](path, kw, "0", "0", "True", "0", mark, str(1 << 40))
            HOST.expired = lambda: False
            self.assertLess(runs, 10000)
            if got[:1] == [OUT_OF_TIME]:
                hits += got[1:-1]
                mark = got[-1].decode("utf-8", "surrogateescape")
                continue
            return hits + got[:-1], runs, got[-1:] or [mark]

    def test_chained_runs_find_what_one_run_finds(self):
        rnd = random.Random(5)
        words = [b"a\n", b"ERROR x\n", b"\n", b"b\r\n", b"ERROR y\r\n", b"\r\n", b"c\r",
                 b"ERROR " + b"z" * 300 + b"\n", b"q" * 250 + b"\n"]
        for trial in range(30):
            data = b"".join(rnd.choice(words) for _ in range(rnd.randrange(1, 80)))
            if rnd.random() < 0.3:
                data += b"ERROR tail"
            path = self.log(data)
            for script, kw in ((WORD, "ERROR"), (LINE, "ERROR [xz]"), (LINE, "^$")):
                want = script["greplines"](path, kw, "0", "0", "True", "0", "None", str(1 << 40))
                for checks in (0, 1, 3):
                    with self.subTest(trial=trial, kw=kw, checks=checks):
                        hits, runs, _ = self.runs(script, path, kw, checks)
                        self.assertEqual(hits, want[:-1], data)

    def test_resume_bookmark_names_the_line_and_the_offset_after_it(self):
        data = b"same\r\nERROR 1\r\n" + b"same\r\n" * 40 + b"ERROR 2\nsame\n"
        path = self.log(data)
        HOST.expired = lambda: True
        got = WORD["greplines"](path, "ERROR", "0", "0", "True", "0", "None", "100000")
        self.assertEqual(got[:2], [OUT_OF_TIME, b"ERROR 1\n"])
        line, at, offset = got[2].partition(b"@")
        self.assertEqual((line, at), (b"same\n", b"@"))
        offset = int(offset.partition(b".")[0])
        self.assertTrue(15 < offset < 200 and data[offset - 6:offset] == b"same\r\n")
        # Resumed at the offset, not after the first "same" line.
        HOST.expired = lambda: False
        self.assertEqual(WORD["greplines"](path, "ERROR", "0", "0", "True", "0", got[2].decode(),
                                           "100000"), [b"ERROR 2\n", b"same\n"])
        # Nothing after the offset: only the line, as for a bookmark at the end.
        end = WORD["_resume_mark"](path, b"same\n", len(data)).decode()
        self.assertEqual(WORD["greplines"](path, "ERROR", "0", "0", "True", "0", end, "100000"),
                         [b"same\n"])

    def test_a_resume_bookmark_the_file_does_not_hold_searches_it_whole(self):
        data = b"x\nERROR 1\nmark\nERROR 2\nlast\n"
        path = self.log(data)
        whole = [b"ERROR 1\n", b"ERROR 2\n", b"last\n"]
        digest = "." + HOST.digest(data[:15] + b"\n" + data[:15])
        right = WORD["_resume_mark"](path, b"mark\n", 15).decode()
        self.assertEqual(right, "mark\n@15" + digest)
        for mark in ("mark\n@14" + digest, "mark\n@%d" % (len(data) + 5) + digest, "x\n@0" + digest,
                     "ERROR 1\n@999999999999999999" + digest, "other\n@10" + digest,
                     "zz" * 500000 + "\n@7" + digest, "mark\n@15.0123456789abcdef"):
            with self.subTest(mark=mark[:20]):
                self.assertEqual(WORD["greplines"](path, "ERROR", "0", "0", "True", "0", mark, "100000"),
                                 whole)
        # Not a resume bookmark: the line rules as ever.
        for mark in ("mark\n@", "mark\n@-5", "mark\n@1x", "mark\n@15", "mark\n@15.0123"):
            with self.subTest(mark=mark):
                self.assertEqual(
                    WORD["greplines"](path, "ERROR", "0", "0", "True", "0", mark, "100000")[:-1],
                    whole[:-1])
        self.assertEqual(WORD["greplines"](path, "ERROR", "0", "0", "True", "0", right, "100000"),
                         [b"ERROR 2\n", b"last\n"])
        # The same line at the same offset, other bytes before it: searched whole.
        other = self.log(b"y\nERROR 9\nmark\nERROR 2\nlast\n", "b.log")
        self.assertEqual(WORD["greplines"](other, "ERROR", "0", "0", "True", "0", right, "100000"),
                         [b"ERROR 9\n", b"ERROR 2\n", b"last\n"])

    def test_a_bookmark_line_further_on_voids_the_hits_before_it(self):
        data = b"ERROR 0\n" + b"pad\n" * 50 + b"mark\nERROR 1\nlast\n"
        path = self.log(data)
        hits, runs, _ = self.runs(WORD, path, "ERROR", 0, mark="mark")
        self.assertEqual(hits, [b"ERROR 1\n"])
        self.assertEqual(runs, 2)


class WholeText(Base):
    def test_matches_and_second_run(self):
        data = b"a\nstart ERROR x\ny\nEND tail\nz\n"
        got = self.grep(TEXT, data, "ERROR.*?END")
        self.assertEqual(got, [b"ERROR x\ny\nEND", b"END tail"])
        # The bookmark is the whole line: the next run finds nothing new.
        again = self.grep(TEXT, data, "ERROR.*?END", mark=got[-1].decode())
        self.assertEqual(again[:-1], [])
        self.assertEqual(self.grep(TEXT, data + b"ERROR 2 END\n", "ERROR.*?END",
                                   mark=got[-1].decode())[:-1], [b"ERROR 2 END"])

    def test_max_occur(self):
        data = b"".join(b"E%d\n" % i for i in range(10))
        self.assertEqual(self.grep(TEXT, data, "E\\d", occur=3)[:-1], [b"E7", b"E8", b"E9"])


class Block(Base):
    KW = "(BEGIN)(ERROR)(END)"

    def test_a_bookmark_that_is_no_line_count_searches_from_the_start(self):
        data = b"a\nBEGIN\nx ERROR\nEND\n"
        for mark, logged in (("-5", 0), ("99999999999", 0), ("last line\n", 1), ("x" * 1000000, 1),
                             ("7\n@3.0123456789abcdef", 1), ("1" * 40, 1)):
            with self.subTest(mark=mark[:20]):
                before = len(HOST.logged)
                self.assertEqual(self.grep(BLOCK, data, self.KW, 5, 5, True, 5, mark),
                                 [b"BEGIN\nx ERROR\nEND\n", b"4"])
                self.assertEqual(len(HOST.logged) - before, logged)

    def test_fixtures(self):
        cases = [
            (b"a\nBEGIN\nx ERROR\nEND\n", 5, 5, 5, "None", [b"BEGIN\nx ERROR\nEND\n", b"4"]),
            (b"BEGIN\nx ERROR\nEND\n", 5, 5, 5, "None", [b"3"]),
            (b"a\nBEGIN\nx ERROR\nEND\n", 5, 5, 0, "None", [b"4"]),  # nMaxOccur 0 keeps none
            # Look-ahead examines offsets 0..d-1: END two lines on is out of reach with 2.
            (b"a\nBEGIN\nx ERROR\ny\nEND\n", 5, 2, 5, "None", [b"5"]),
            (b"a\nBEGIN\nx ERROR\ny\nEND\n", 5, 3, 5, "None", [b"BEGIN\nx ERROR\ny\nEND\n", b"5"]),
            (b"a\nbegin\nx error\nend\n", 5, 5, 5, "None", [b"begin\nx error\nend\n", b"4"]),
        ]
        for data, b, a, occur, mark, expected in cases:
            with self.subTest(data=data, a=a, occur=occur):
                self.assertEqual(self.grep(BLOCK, data, self.KW, b, a, False, occur, mark), expected)
        self.assertEqual(self.grep(BLOCK, b"x\n", "ERROR"), [b"Invalid Search Word"])

    def test_bookmark_start(self):
        ten = b"".join(b"l%d\n" % i for i in range(9)) + b"BEGIN ERROR END\n"
        # "10" on 10 lines: from the start; on 12 lines: from index 9.
        self.assertEqual(self.grep(BLOCK, ten, "(BEGIN)(ERROR)(END)", 5, 5, True, 5, "10"),
                         [b"10"])
        twelve = b"".join(b"l%d\n" % i for i in range(8)) + b"BEGIN\nERROR\nEND\nx\n"
        self.assertEqual(self.grep(BLOCK, twelve, "(BEGIN)(ERROR)(END)", 5, 5, True, 5, "10"),
                         [b"12"])
        # From index 7 the start line is within reach; from index 8 it is the
        # last matched line itself, so the look-back stops short of it.
        self.assertEqual(self.grep(BLOCK, twelve, "(BEGIN)(ERROR)(END)", 5, 5, True, 5, "8"),
                         [b"BEGIN\nERROR\nEND\n", b"12"])
        self.assertEqual(self.grep(BLOCK, twelve, "(BEGIN)(ERROR)(END)", 5, 5, True, 5, "9"), [b"12"])


class StreamingEqualsReference(Base):
    def reference(self, data, kw, b, a, case, occur, mark, maxsize, regex):
        import re
        g = WORD
        text = data.replace(b"\r\n", b"\n")
        lines = g["_split_lines"](text, b"\n")
        if regex:
            pat = re.compile(kw.encode(), re.M | re.S | (0 if case else re.I))
            test = lambda l: pat.search(l) is not None
        elif case:
            test = lambda l: kw.encode() in l
        else:
            test = lambda l: kw.lower().encode() in l.lower()
        return g["search_lines_reference"](lines, g["Bookmark"](mark, False), test, b, a, occur,
                                          str(maxsize), b"\n")

    def test_random_small_files(self):
        rnd = random.Random(7)
        words = [b"err", b"ERR", b"x", b"", b"ok err", b"\r", b"Err\r"]
        for chunk in (1, 2, 3, 5, 64, 1 << 20):
            WORD["CHUNK"] = LINE["CHUNK"] = chunk
            for _ in range(60):
                lines = [rnd.choice(words) for _ in range(rnd.randint(0, 14))]
                data = b"\n".join(lines) + rnd.choice([b"", b"\n", b"\r\n"])
                marks = ["None"] + [l.decode() for l in lines[:3]] + ["zz"]
                for mark in marks:
                    b, a, occur = rnd.randint(0, 3), rnd.randint(0, 3), rnd.randint(0, 3)
                    maxsize = rnd.choice([0, 40, 60, 100000])
                    case = rnd.random() < 0.5
                    for script, kw, regex in ((WORD, "err", False), (LINE, "^e.r", True),
                                              (LINE, "r.?\\n?$", True), (LINE, "r\\s*o|x", True)):
                        want = self.reference(data, kw, b, a, case, occur, mark, maxsize, regex)
                        got = self.grep(script, data, kw, b, a, case, occur, mark, maxsize)
                        self.assertEqual(got, want, (chunk, data, kw, b, a, case, occur, mark, maxsize))
        WORD["CHUNK"] = LINE["CHUNK"] = 1 << 20


    def test_rare_byte_search_falls_back_after_false_alarms(self):
        # "R" is the rarest byte of "ERROR" but turns up on every line here.
        data = b"".join((b"ROW %d ERROR\n" if i % 50 == 7 else b"ROW %d R R\n") % i for i in range(3000))
        for chunk in (64, 1 << 20):
            WORD["CHUNK"] = chunk
            want = self.reference(data, "ERROR", 1, 1, True, 0, "None", 1 << 30, False)
            self.assertEqual(self.grep(WORD, data, "ERROR", 1, 1, True), want)
        WORD["CHUNK"] = 1 << 20


def block_reference(lines, nl, parts, before, after, match_case, max_occur, bookmark, maxsize):
    """The block rules line by line over a list of lines: what the block
    search, which finds the word in the whole text first, must answer."""
    start_text, word, end_text = parts
    count = len(lines)

    def line(i):
        return lines[i] if match_case else lines[i].lower()

    mark = 0 if bookmark == "None" else int(bookmark)
    first = mark - 1 if 0 < mark < count else 0
    hits = []
    last_matched = i = first
    while i < count:
        if word in line(i):
            back = min(before, i, i - last_matched)
            ahead = min(after, count - i)
            start_line = next((i - d for d in range(back) if start_text in line(i - d)), None)
            if start_line is not None:
                end_line = next((i + d for d in range(ahead) if end_text in line(i + d)), None)
                if end_line is not None and end_line > start_line:
                    hits.append(nl[:0].join(lines[start_line:end_line + 1]))
                    last_matched = end_line
                    i = end_line + 1
                    continue
        i += 1
    if max_occur <= 0:
        hits = []
    else:
        hits = hits[len(hits) - max_occur:] if len(hits) > max_occur else hits
    return BLOCK["_finish"](hits, str(count), maxsize)


class BlockEqualsReference(Base):
    def test_random_files(self):
        rnd = random.Random(26)
        words = ["BEGIN"] * 4 + ["ERROR"] * 4 + ["END"] * 4 + [
            "begin x", "x error", "end", "BEGIN ERROR END", "x", "", "\u00c9RROR", "\u00e9rror",
            "caf\u00e9"]
        forms = ["(BEGIN)(ERROR)(END)"] * 4 + [" (begin) ( error ) (END) ", "(BEGIN)(ERROR\n)(END)",
                 "()()()", "(ERROR)(ERROR)(ERROR)", "(BEGIN)(\u00e9rror)(end)", "(x)(R\nx)(x)"]
        for _ in range(3000):
            lines = [rnd.choice(words) for _ in range(rnd.randint(0, 20))]
            ending = rnd.choice(["", "\n", "\r\n"])
            joined = "\n".join(lines) + ending
            if rnd.random() < 0.2:
                joined = joined.replace("\n", "\r\n")
            utf16 = rnd.random() < 0.15
            data = (b"\xff\xfe" + joined.encode("utf-16-le")) if utf16 else joined.encode()
            kw = rnd.choice(forms)
            b, a = rnd.choice([0, 1, 2, 3, 4, 6, 6, 6]), rnd.choice([0, 1, 2, 3, 4, 6, 6, 6])
            case = rnd.random() < 0.5
            occur = rnd.choice([0, 1, 2, 100, 100, 100])
            mark = rnd.choice(["None", "0", "1", "2", "3", "5", "9", "40"])
            maxsize = rnd.choice([40, 100000])
            text = joined.replace("\r\n", "\n")
            nl = "\n" if utf16 else b"\n"
            if not utf16:
                text = text.encode()
            split = BLOCK["_split_lines"](text, nl)
            parts = list(re.match(r"\s*\((.*)\)\s*\((.*)\)\s*\((.*)\)\s*\Z", kw, re.S).groups())
            if not utf16:
                parts = [p.encode() for p in parts]
            if not case:
                parts = [p.lower() for p in parts]
            want = block_reference(split, nl, parts, b, a, case, occur, mark, str(maxsize))
            got = self.grep(BLOCK, data, kw, b, a, case, occur, mark, maxsize)
            self.assertEqual(got, want, (data, kw, b, a, case, occur, mark, maxsize))

    def test_bookmark_far_into_a_large_file(self):
        data = b"".join(b"line %d\n" % i for i in range(300000)) + b"BEGIN\nERROR\nEND\n"
        for chunk in (1 << 10, 1 << 20):
            BLOCK["CHUNK"] = chunk
            self.assertEqual(self.grep(BLOCK, data, "(BEGIN)(ERROR)(END)", 5, 5, True, 5, "300000"),
                             [b"BEGIN\nERROR\nEND\n", b"300003"])
            # From the start line itself: the look-back stops short of it.
            self.assertEqual(self.grep(BLOCK, data, "(BEGIN)(ERROR)(END)", 5, 5, True, 5, "300001"),
                             [b"300003"])
        BLOCK["CHUNK"] = 1 << 20


class AgainstGrep(Base):
    def test_counts_equal_gnu_grep(self):
        rnd = random.Random(11)
        out = bytearray()
        since = 0
        for i in range(300000):  # about 20 MB
            since += 1
            if since > 6 and rnd.random() < 0.01:
                out += rnd.choice([b"2026-12-12 ERROR disk %d failed\n", b"2026-12-12 error net %d\n"]) % i
                since = 0
            else:
                out += b"2026-12-12 12:00:%02d INFO request %d served in %d ms\n" % (i % 60, i, i % 977)
        path = self.log(bytes(out))
        env = dict(os.environ, LC_ALL="C")

        def grep(*args):
            return subprocess.run(["grep"] + list(args) + [path], env=env, capture_output=True,
                                  check=False).stdout

        def hits(script, kw, b=0, a=0, case=False):
            return script["greplines"](path, kw, str(b), str(a), "True" if case else "False", "0",
                                       "None", str(1 << 40))[:-1]

        self.assertEqual(len(hits(WORD, "ERROR", case=True)), int(grep("-c", "-F", "ERROR")))
        self.assertEqual(len(hits(WORD, "error")), int(grep("-c", "-i", "-F", "error")))
        self.assertEqual(len(hits(LINE, "disk [0-9]+ f", case=True)),
                         int(grep("-c", "-E", "disk [0-9]+ f")))
        context = hits(WORD, "ERROR", 2, 2, True)
        lines = sum(h.count(b"\n") for h in context)
        expected = [l for l in grep("-B2", "-A2", "-F", "ERROR").split(b"\n") if l and l != b"--"]
        self.assertEqual(lines, len(expected))


class FromTheArchiveAlone(Base):
    def test_each_script_runs_from_the_zip(self):
        path = self.log("a\nBEGIN\nx ERROR \u00e9\nEND\n".encode("utf-16-le"), "u.log")
        self.log(b"a\nBEGIN\nx ERROR\nEND\n", "b.log")
        probe = (
            HOST_SOURCE + "sys.path[:] = [sys.argv[1]]\n"
            "for n in [n for n, m in sys.modules.items() if getattr(m, '__file__', None)]:\n"
            "    del sys.modules[n]\n"
            "src = open(sys.argv[2] + '/common.py').read() + '\\n' + open(sys.argv[2] + '/' + sys.argv[3]).read()\n"
            "g = {'__name__': 'telemetryloggrep'}\nexec(src, g)\n"
            "for p in sys.argv[4:]:\n"
            "    print(g['greplines'](p, '(BEGIN)(ERROR)(END)' if 'block' in sys.argv[3] else 'ERR', '1', '1', 'False', '0', 'None', '2048'))\n"
            "bad = [m.__name__ for m in list(sys.modules.values()) if getattr(m, '__file__', None) and not m.__file__.startswith(sys.argv[1])]\n"
            "assert not bad, bad\n")
        for name in ("wordsearch.py", "linesearch.py", "textsearch.py", "blocksearch.py"):
            with self.subTest(script=name):
                run = subprocess.run([sys.executable, "-I", "-S", "-X", "frozen_modules=off", "-c", probe, ZIP,
                                      SCRIPTS_DIR, name, path, os.path.join(self.tmp.name, "b.log")],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=1)
