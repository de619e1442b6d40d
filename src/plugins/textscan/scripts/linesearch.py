# Regular-expression search, line by line: a line the expression matches
# anywhere is a hit.


def _regex_hits(pattern):
    search = pattern.search

    def hit_lines(buf, start):
        end = len(buf)
        pos = start
        while pos < end:
            nl = buf.find(b"\n", pos)
            stop = end if nl < 0 else nl + 1
            if search(buf[pos:stop]) is not None:
                yield pos, stop
            pos = stop
    return hit_lines


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    before, after, max_occur = _int(linesBefore), _int(linesAfter), _int(nMaxOccur)
    flags = _flags(matchCase)
    if _is_utf16(_read_head(logPath)):
        with open(logPath, "rb") as f:
            lines = _split_lines(_decode_utf16(f.read()), "\n")
        pattern = re.compile(searchKeyword, flags)
        return search_lines_reference(lines, Bookmark(bookmark, True),
                                      lambda line: pattern.search(line) is not None,
                                      before, after, max_occur, maxsize, "\n")
    pattern = re.compile(searchKeyword.encode("utf-8", "surrogateescape"), flags)
    stream = _LineStream(Bookmark(bookmark, False), before, after, max_occur, maxsize)
    hit_lines = _regex_hits(pattern)
    for chunk in _stream_chunks(logPath):
        stream.feed(chunk, hit_lines)
    return stream.finish(maxsize)
