# Start/word/end block search: a line holding the word, with a start text at
# or before it and an end text after it, gives the lines from start to end.
import re
from array import array

_FORM = re.compile(r"\s*\((.*)\)\s*\((.*)\)\s*\((.*)\)\s*\Z", re.S)


def greplines(logPath, searchKeyword, linesBefore, linesAfter, matchCase, nMaxOccur, bookmark, maxsize):
    form = _FORM.match(searchKeyword)
    if form is None:
        return [b"Invalid Search Word"]
    before, after, max_occur = _int(linesBefore), _int(linesAfter), _int(nMaxOccur)
    match_case = matchCase == "True"
    if _is_utf16(_read_head(logPath)):
        text = _read_utf16(logPath)
        if text is None:
            return [TOO_LARGE]
        nl = "\n"
        parts = form.groups()
    else:
        text = _read_normalised(logPath)
        if text is None:
            return [TOO_LARGE]
        nl = b"\n"
        parts = [p.encode("utf-8", "surrogateescape") for p in form.groups()]
    if not match_case:
        parts = [p.lower() for p in parts]
    start_text, word, end_text = parts
    # Line i is text[offsets[i]:offsets[i + 1]]; 4-byte offsets while they fit.
    offsets = array("I" if len(text) < 1 << 32 else "q", [0])
    pos = text.find(nl)
    while pos >= 0:
        offsets.append(pos + 1)
        pos = text.find(nl, pos + 1)
    if offsets[-1] != len(text):
        offsets.append(len(text))
    count = len(offsets) - 1

    def line(i):
        value = text[offsets[i]:offsets[i + 1]]
        return value if match_case else value.lower()

    mark = 0 if bookmark == "None" else int(bookmark)
    first = mark - 1 if 0 < mark < count else 0
    hits = deque(maxlen=max_occur) if max_occur > 0 else None
    last_matched = first
    i = first
    while i < count:
        if word in line(i):
            back = min(before, i, i - last_matched)
            ahead = min(after, count - i)
            start_line = None
            for d in range(back):
                if start_text in line(i - d):
                    start_line = i - d
                    break
            if start_line is not None:
                end_line = None
                for d in range(ahead):
                    if end_text in line(i + d):
                        end_line = i + d
                        break
                if end_line is not None and end_line > start_line:
                    if hits is not None:
                        hits.append(bytes(text[offsets[start_line]:offsets[end_line + 1]])
                                    if nl == b"\n" else text[offsets[start_line]:offsets[end_line + 1]])
                    last_matched = end_line
                    i = end_line + 1
                    continue
        i += 1
    return _finish(list(hits) if hits is not None else [], str(count), maxsize)
