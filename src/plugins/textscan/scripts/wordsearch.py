# Word search, line by line: a line holding the keyword is a hit.


def _word_hits(needle, ignore_case):
    find_needle = _needle_finder(needle, not ignore_case)
    width = len(needle)

    def hit_lines(buf, start, end):
        hay = buf.lower() if ignore_case else buf
        misses = [0]
        pos = find_needle(hay, start, end, misses)
        while 0 <= pos < end:
            ls = hay.rfind(b"\n", start, pos) + 1
            if ls < start:
                ls = start
            nl = hay.find(b"\n", pos, end)
            le = end if nl < 0 else nl + 1
            # A keyword holding "\n" must lie inside one line.
            if pos + width <= le:
                yield ls, le
                pos = find_needle(hay, le, end, misses)
            else:
                pos = find_needle(hay, pos + 1, end, misses)
    return hit_lines


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    before, after, max_occur = _int(linesBefore), _int(linesAfter), _int(nMaxOccur)
    match_case = matchCase == "True"
    if _is_utf16(_read_head(logPath)):
        text = _read_utf16(logPath)
        if text is None:
            return [TOO_LARGE]
        lines = _split_lines(text, "\n")
        word = searchKeyword if match_case else searchKeyword.lower()
        test = (lambda line: word in line) if match_case else (lambda line: word in line.lower())
        return search_lines_reference(lines, Bookmark(_split_resume(bookmark)[0], True), test,
                                      before, after, max_occur, maxsize, "\n")
    needle = searchKeyword.encode("utf-8", "surrogateescape")
    if not match_case:
        needle = needle.lower()
    return _search_stream(logPath, bookmark, _word_hits(needle, not match_case), before, after,
                          max_occur, maxsize)


greplines = _guarded(greplines)
