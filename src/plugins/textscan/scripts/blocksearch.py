# Start/word/end block search: a line holding the word, with a start text at
# or before it and an end text after it, gives the lines from start to end.
# The word is found in the whole text first; lines are taken only around it.
import re

_FORM = re.compile(r"\s*\((.*)\)\s*\((.*)\)\s*\((.*)\)\s*\Z", re.S)


def _folded_finder(word):
    """find(text, pos): where the lower-case bytes `word` next occurs in
    text[pos:] with ASCII letters of either case (what bytes.lower() folds),
    or -1."""
    pattern = b"".join(b"[" + bytes([c]) + bytes([c - 32]) + b"]" if 97 <= c <= 122
                       else b"\\x%02x" % c for c in word)
    linear = _host.compile(pattern, False)
    if linear is not None:
        def find(text, pos):
            found = _host.search(linear, text, pos, len(text))
            return -1 if found is None else found[0]
        return find
    compiled = re.compile(pattern)

    def find(text, pos):
        m = compiled.search(text, pos)
        return -1 if m is None else m.start()
    return find


def _candidates(text, nl, word, match_case):
    """next_line(pos): the start of the first line at or after the line start
    pos that holds word (lower-cased lines without match_case), or -1."""
    size = len(text)
    if not match_case and isinstance(text, str):
        # str.lower() may change lengths: the lines are lowered one by one.
        def next_line(pos):
            while pos < size:
                stop = text.find(nl, pos)
                stop = size if stop < 0 else stop + 1
                if word in text[pos:stop].lower():
                    return pos
                pos = stop
            return -1
        return next_line
    if match_case:
        if isinstance(text, str):
            def find(hay, at):
                return hay.find(word, at)
        else:
            needle_find = _needle_finder(word, True)
            misses = [0]

            def find(hay, at):
                return needle_find(hay, at, size, misses)
    else:
        find = _folded_finder(word)
    width = len(word)

    def next_line(pos):
        at = pos
        while pos < size:
            q = find(text, at)
            if q < 0:
                return -1
            ls = text.rfind(nl, pos, q) + 1
            if ls < pos:
                ls = pos
            stop = text.find(nl, q)
            stop = size if stop < 0 else stop + 1
            # A word holding the line end must lie inside one line.
            if q + width <= stop:
                return ls
            at = q + 1
            pos = ls
        return -1
    return next_line


def _line_count(bookmark):
    """The bookmark's line count; 0 (the file from its start) for "None" and
    for a text that is none (another search's bookmark, or one planted),
    which would otherwise fail every run."""
    if bookmark == "None":
        return 0
    text = bookmark.strip()
    if text[:1] in "+-":
        text = text[1:]
    if text and len(text) <= 18 and text.isdigit() and text.isascii():
        return int(bookmark)
    _host.log("the bookmark %r is no line count: the file is searched from its start" % bookmark[:80])
    return 0


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    form = _FORM.match(searchKeyword)
    if form is None:
        return [b"Invalid Search Word"]
    before, after, max_occur = _int(linesBefore), _int(linesAfter), _int(nMaxOccur)
    match_case = matchCase == "True"
    newlines = []
    if _is_utf16(_read_head(logPath)):
        text = _read_utf16(logPath)
        if text is None:
            return [TOO_LARGE]
        nl = "\n"
        parts = form.groups()
    else:
        text = _read_normalised(logPath, newlines)
        if text is None:
            return [TOO_LARGE]
        nl = b"\n"
        parts = [p.encode("utf-8", "surrogateescape") for p in form.groups()]
    if not match_case:
        parts = [p.lower() for p in parts]
    start_text, word, end_text = parts
    size = len(text)
    if nl == b"\n" and newlines:
        count = newlines[0]
    else:
        count = _count_newlines(text, nl, 0, size)
    count += 1 if size and not text.endswith(nl) else 0

    def holds(part, start, stop):
        value = text[start:stop]
        return part in (value if match_case else value.lower())

    mark = _line_count(bookmark)
    # Lines are named by where they start. The last matched line starts the
    # search; the look-back examines only lines after it.
    last_matched = _line_offset(text, nl, mark - 1) if 0 < mark < count else 0
    hits = deque(maxlen=max_occur) if max_occur > 0 else None
    next_line = _candidates(text, nl, word, match_case)
    pos = last_matched
    while pos < size:
        line = next_line(pos)
        if line < 0:
            break
        stop = text.find(nl, line)
        stop = size if stop < 0 else stop + 1
        # The start text in this line or the ones before it, nearest first:
        # fewer than linesBefore lines, all after the last matched line.
        start_line, start, back = None, line, 0
        while back < before and start > last_matched:
            if holds(start_text, start, text.find(nl, start) + 1 or size):
                start_line = start
                break
            start = text.rfind(nl, 0, start - 1) + 1
            back += 1
        if start_line is not None:
            # The end text in this line or the ones after it, nearest first:
            # fewer than linesAfter lines.
            end_line, end, ahead = None, line, 0
            while ahead < after and end < size:
                end_stop = text.find(nl, end)
                end_stop = size if end_stop < 0 else end_stop + 1
                if holds(end_text, end, end_stop):
                    end_line = end
                    break
                end = end_stop
                ahead += 1
            if end_line is not None and end_line > start_line:
                if hits is not None:
                    block = text[start_line:end_stop]
                    hits.append(bytes(block) if nl == b"\n" else block)
                last_matched = end_line
                pos = end_stop
                continue
        pos = stop
    return _finish(list(hits) if hits is not None else [], str(count), maxsize)
