# Regular-expression search over the whole text: every non-overlapping match
# after the bookmark line is a hit.
import re



def _line_around(text, index, nl):
    start = text.rfind(nl, 0, index) + 1
    stop = text.find(nl, index)
    return text[start:] if stop < 0 else text[start:stop]


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    max_occur = _int(nMaxOccur)
    flags = _flags(matchCase)
    if _is_utf16(_read_head(logPath)):
        text = _read_utf16(logPath)
        if text is None:
            return [TOO_LARGE]
        mark = Bookmark(_split_resume(bookmark)[0], True)
        nl = "\n"
        pattern = _Budgeted(re.compile(searchKeyword, flags))
    else:
        text = _read_normalised(logPath)
        if text is None:
            return [TOO_LARGE]
        mark = Bookmark(_split_resume(bookmark)[0], False)
        nl = b"\n"
        pattern = _pattern(searchKeyword, matchCase, True)
    if not text:
        return []
    start = 0
    if not mark.none:
        last_start = text.rfind(nl, 0, len(text) - 1) + 1
        if mark.equals_exact(text[last_start:]):
            return [_as_utf8(mark.exact)]
        found = mark.find_in(text, 0, len(text)) if not mark.as_str else None
        if mark.as_str:
            pos = 0
            while pos < len(text):
                stop = text.find(nl, pos)
                stop = len(text) if stop < 0 else stop + 1
                if mark.equals_adjusted(text[pos:stop]):
                    found = (pos, stop)
                    break
                pos = stop
        if found is not None:
            start = found[1]
    if start >= len(text):
        return []
    as_bytes = not isinstance(text, str)
    view = memoryview(text)[start:] if as_bytes else text[start:]
    hits = deque(maxlen=max_occur) if max_occur > 0 else []
    last = None
    for m in pattern.finditer(view):
        hits.append(bytes(m.group()) if as_bytes else m.group())
        last = m
    if last is None:
        new_bookmark = "None" if mark.none else mark.adjusted
    else:
        # The whole line holding the last character of the last match, so the
        # next run finds it as a line.
        index = start + (last.end() - 1 if last.end() > last.start() else last.start())
        new_bookmark = bytes(_line_around(text, index, nl)) if nl == b"\n" else _line_around(text, index, nl)
    if isinstance(view, memoryview):
        view.release()
    return _finish(list(hits), new_bookmark, maxsize)


greplines = _guarded(greplines)
