# Regular-expression search, line by line: a line the expression matches
# anywhere is a hit.
import re


# Constructs whose result can depend on what follows the end of a line:
# with none of them, every match a line has alone is also a match in the
# buffer at the same place, so the buffer is searched and only the lines
# where something matched are tried alone.
_LINE_BOUND = re.compile(r"\\[ZAbB]|\$|\(\?|[*+?}]\+")


def _regex_hits(pattern, whole_buffer):
    # Python's engine: the budget is checked before each line but a chunk's
    # first, so every run gets further.
    budgeted = isinstance(pattern, _Budgeted)
    search = pattern.pattern.search if budgeted else pattern.search

    def each_line(buf, start, end):
        pos = start
        while pos < end:
            if budgeted and pos > start and _host.expired():
                raise _StopAt(pos)
            nl = buf.find(b"\n", pos, end)
            stop = end if nl < 0 else nl + 1
            if search(buf[pos:stop]) is not None:
                yield pos, stop
            pos = stop

    def through_buffer(buf, start, end):
        pos = start
        while pos < end:
            m = search(buf, pos, end)
            if m is None:
                return
            ls = buf.rfind(b"\n", pos, m.start()) + 1
            if ls < pos:
                ls = pos
            nl = buf.find(b"\n", m.start(), end)
            le = end if nl < 0 else nl + 1
            if search(buf[ls:le]) is not None:
                yield ls, le
            pos = le

    return through_buffer if whole_buffer else each_line


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    before, after, max_occur = _int(linesBefore), _int(linesAfter), _int(nMaxOccur)
    flags = _flags(matchCase)
    if _is_utf16(_read_head(logPath)):
        text = _read_utf16(logPath)
        if text is None:
            return [TOO_LARGE]
        lines = _split_lines(text, "\n")
        pattern = _Budgeted(re.compile(searchKeyword, flags))
        return search_lines_reference(lines, Bookmark(_split_resume(bookmark)[0], True),
                                      lambda line: pattern.search(line) is not None,
                                      before, after, max_occur, maxsize, "\n")
    pattern = _pattern(searchKeyword, matchCase, False)
    # Python's engine goes line by line, so its budget is checked per line.
    hit_lines = _regex_hits(pattern, isinstance(pattern, _Linear)
                            and _LINE_BOUND.search(searchKeyword) is None)
    return _search_stream(logPath, bookmark, hit_lines, before, after, max_occur, maxsize)


greplines = _guarded(greplines)
