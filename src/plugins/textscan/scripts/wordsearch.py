# Word search, line by line: a line holding the keyword is a hit.


def _word_hits(needle, ignore_case):
    def hit_lines(buf, start, end):
        hay = buf.lower() if ignore_case else buf
        pos = hay.find(needle, start, end)
        while 0 <= pos < end:
            ls = hay.rfind(b"\n", start, pos) + 1
            if ls < start:
                ls = start
            nl = hay.find(b"\n", pos, end)
            le = end if nl < 0 else nl + 1
            # A keyword holding "\n" must lie inside one line.
            if pos + len(needle) <= le:
                yield ls, le
                pos = hay.find(needle, le, end)
            else:
                pos = hay.find(needle, pos + 1, end)
    return hit_lines


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    before, after, max_occur = _int(linesBefore), _int(linesAfter), _int(nMaxOccur)
    match_case = matchCase == "True"
    if _is_utf16(_read_head(logPath)):
        with open(logPath, "rb") as f:
            lines = _split_lines(_decode_utf16(f.read()), "\n")
        word = searchKeyword if match_case else searchKeyword.lower()
        test = (lambda line: word in line) if match_case else (lambda line: word in line.lower())
        return search_lines_reference(lines, Bookmark(bookmark, True), test, before, after,
                                      max_occur, maxsize, "\n")
    needle = searchKeyword.encode("utf-8", "surrogateescape")
    if not match_case:
        needle = needle.lower()
    stream = _LineStream(Bookmark(bookmark, False), before, after, max_occur, maxsize)
    hit_lines = _word_hits(needle, not match_case)
    for buf, end in _stream_chunks(logPath):
        stream.feed(buf, end, hit_lines)
    return stream.finish(maxsize)
