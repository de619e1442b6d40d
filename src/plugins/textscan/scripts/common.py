# Shared start of every search script: the parser runs this text followed by
# one script in the module "telemetryloggrep". Logs are searched as bytes;
# a UTF-16 log (byte-order mark) is decoded and searched as str. Only what
# every script needs is imported here: every search imports anew what the
# interpreter's start did not.
import _vexatextscan as _host  # the plug-in's own: log, expired, compile, search, digest

CHUNK = 1 << 20
# A line longer than this is searched up to its first LINE_CAP bytes (the
# rest of it is dropped, once logged per file): the line searches hold at most
# about this much of one line, whatever the file.
LINE_CAP = 1 << 20
# Single answers the parser turns into codes; no line of a log can equal them.
TOO_LARGE = b"\nFile too large\n"
OUT_OF_TIME = b"\nTime budget exceeded\n"
# What the interpreter reports as the fixed size of a string object: the
# size limit counts it once, as the collected text's own overhead.
SIZE_OVERHEAD = 37
EXCEEDED = b"Grep size exceeded"


class deque:
    """The newest `maxlen` items, oldest first (collections.deque's subset
    these scripts use, without importing collections)."""

    def __init__(self, maxlen):
        self.maxlen = maxlen
        self.items = []
        self.first = 0

    def append(self, item):
        if len(self.items) < self.maxlen:
            self.items.append(item)
        else:
            self.items[self.first] = item
            self.first = (self.first + 1) % self.maxlen

    def extend(self, items):
        for item in items:
            self.append(item)

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items[self.first:] + self.items[:self.first])


def _is_utf16(head):
    return head[:2] in (b"\xff\xfe", b"\xfe\xff")


def _decode_utf16(data):
    codec = "utf-16-le" if data[:2] == b"\xff\xfe" else "utf-16-be"
    # A copy taken mid-write may end in half a character or a lone surrogate.
    return data[2:].decode(codec, "replace").replace("\r\n", "\n")


def _split_lines(text, nl):
    lines = text.split(nl)
    last = lines.pop()
    out = [line + nl for line in lines]
    if last:
        out.append(last)
    return out


def _read_head(path):
    with open(path, "rb") as f:
        return f.read(2)


def _as_utf8(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def _size_exceeded(hits, maxsize):
    if not hits:
        return False
    return sum(len(_as_utf8(h)) for h in hits) + SIZE_OVERHEAD > int(maxsize)


def _finish(hits, bookmark, maxsize):
    if _size_exceeded(hits, maxsize):
        hits = [EXCEEDED]
    return [_as_utf8(h) for h in hits] + [_as_utf8(bookmark)]


def _as_handed_text(line):
    """A line as the plug-in hands it on: decoded, bytes that are not UTF-8
    and NUL characters (which its texts cannot hold) as U+FFFD."""
    if not isinstance(line, str):
        line = line.decode("utf-8", "replace")
    return line.replace("\x00", "\ufffd")


class Bookmark:
    """The line a previous run ended at; "None" for none. A bookmark that went
    through wide text holds U+FFFD for bytes that were not UTF-8 and for NUL
    characters: a line then equals it when its text, so handed on, does."""

    def __init__(self, text, as_str):
        self.none = text == "None"
        self.as_str = as_str
        if self.none:
            self.exact = None
            self.adjusted = None
            return
        value = text if as_str else text.encode("utf-8", "surrogateescape")
        nl = "\n" if as_str else b"\n"
        self.exact = value
        self.adjusted = value if value.endswith(nl) else value + nl
        self.fuzzy = "\ufffd" in text
        if self.fuzzy:
            self.exact_text = text
            self.adjusted_text = text if text.endswith("\n") else text + "\n"

    def equals_exact(self, line):
        if line == self.exact:
            return True
        return self.fuzzy and _as_handed_text(line) == self.exact_text

    def equals_adjusted(self, line):
        if line == self.adjusted:
            return True
        return self.fuzzy and _as_handed_text(line) == self.adjusted_text

    def find_in(self, buf, start, end):
        """(line start, line end) of the first line of buf[start:end] (whole
        lines) equal to the adjusted bookmark, or None."""
        if not self.fuzzy:
            pos = start
            while True:
                pos = buf.find(self.adjusted, pos, end)
                if pos < 0:
                    return None
                if pos == start or buf[pos - 1] == 10:
                    return pos, pos + len(self.adjusted)
                pos += 1
        pos = start
        while pos < end:
            nl = buf.find(b"\n", pos, end)
            stop = end if nl < 0 else nl + 1
            if self.equals_adjusted(buf[pos:stop]):
                return pos, stop
            pos = stop
        return None


def _stream_chunks(path, start=0):
    """Normalised ("\r\n" -> "\n") whole lines of a byte log from the byte
    offset `start` (a line start), read through one reused buffer: yields
    (buf, end, anchor, lines, stoppable) with the lines in buf[:end]; the last
    one may end without "\n". buf is overwritten by the next read. A line
    longer than LINE_CAP comes alone, as its first LINE_CAP bytes and "\n".
    buf[0] starts `lines` lines after the file offset `anchor` (a line start
    too); a search may stop after buf[:end] (stoppable) unless it holds a
    capped line or the file's last line without "\n"."""
    buf = bytearray(min(CHUNK, LINE_CAP + 1))
    view = memoryview(buf)
    kept = 0  # bytes of an unfinished line at the start of buf
    pending_cr = False
    skipping = False  # dropping the rest of a line past the cap
    capped = False
    anchor, lines = start, 0
    read = start  # file offset after the bytes read
    with open(path, "rb", buffering=0) as f:
        if start:
            f.seek(start)
        while True:
            if kept == len(buf):  # one line fills the buffer
                if kept > LINE_CAP:
                    if not capped:
                        capped = True
                        _host.log("a line longer than %d bytes is searched up to its first %d bytes"
                                  % (LINE_CAP, LINE_CAP))
                    buf[LINE_CAP] = 10
                    yield buf, LINE_CAP + 1, anchor, lines, False
                    lines += 1  # the rest of it is skipped up to its "\n"
                    kept = 0
                    skipping = True
                else:
                    view.release()
                    buf.extend(bytes(min(len(buf), LINE_CAP + 1 - len(buf))))
                    view = memoryview(buf)
            got = f.readinto(view[kept:])
            if not got:
                break
            read += got
            filled = kept + got
            rewritten = pending_cr or buf.find(b"\r", kept, filled) >= 0
            if rewritten:
                # Rare: rewrite the new part with "\r\n" made "\n"; a "\r"
                # at the end waits for the next read.
                data = (b"\r" if pending_cr else b"") + bytes(view[kept:filled])
                pending_cr = data.endswith(b"\r")
                if pending_cr:
                    data = data[:-1]
                data = data.replace(b"\r\n", b"\n")
                filled = kept + len(data)
                if filled > len(buf):
                    view.release()
                    buf.extend(bytes(filled - len(buf)))
                    view = memoryview(buf)
                view[kept:filled] = data
            if skipping:
                nl = buf.find(b"\n", 0, filled)
                if nl < 0:
                    kept = 0
                    continue
                skipping = False
                filled -= nl + 1
                buf[:filled] = buf[nl + 1:nl + 1 + filled]
                if not rewritten:  # as long as in the file: buf[0] is known
                    anchor, lines = read - filled, 0
            cut = buf.rfind(b"\n", 0, filled) + 1
            if cut:
                yield buf, cut, anchor, lines, True
                # buf[cut:filled] holds no "\n", so no "\r\n" was made
                # "\n" in it: it has the length it has in the file.
                anchor, lines = read - pending_cr - (filled - cut), 0
            kept = filled - cut
            if kept:
                buf[:kept] = buf[cut:filled]
    tail = bytes(view[:kept]) + (b"\r" if pending_cr and not skipping else b"")
    view.release()
    if len(tail) > LINE_CAP:
        if not capped:
            _host.log("a line longer than %d bytes is searched up to its first %d bytes"
                      % (LINE_CAP, LINE_CAP))
        tail = tail[:LINE_CAP]
    if tail:
        yield tail, len(tail), anchor, lines, False


def _read_at_most(f, n):
    """Up to n bytes of f in one read; into a buffer of the plug-in's (its
    pages taken large) where it gives one."""
    new_buffer = getattr(_host, "buffer", None)
    if new_buffer is None:
        return f.read(n)
    buf = new_buffer(n)
    with memoryview(buf) as view:
        got = f.readinto(view) or 0
    del buf[got:]
    return buf


def _read_normalised(path, newlines=None):
    """The whole byte log, normalised, no larger than the file; None when
    the file holds more than WHOLE_FILE_BOUND bytes. One read into one
    object; a log holding "\r" is read again in chunks and rewritten. With
    a list `newlines`, the text's count of "\n" is appended to it when the
    pass that looks for "\r" could count them too."""
    with open(path, "rb", buffering=0) as f:
        size = f.seek(0, 2)
        if size > _host.WHOLE_FILE_BOUND:
            return None
        f.seek(0)
        data = _read_at_most(f, size + 1)  # the one more byte tells that the file grew
        parts = [data]
        total = len(data)
        while True:
            if total > _host.WHOLE_FILE_BOUND:
                return None  # it grew past the bound while read
            data = f.read(CHUNK)
            if not data:
                break
            total += len(data)
            parts.append(data)
    data = parts[0] if len(parts) == 1 else b"".join(parts)
    del parts
    scan = getattr(_host, "scan_lines", None) if newlines is not None else None
    if scan is not None:
        count, has_cr = scan(data)
        if not has_cr:
            newlines.append(count)
            return data
    elif data.find(b"\r") < 0:
        return data
    del data
    return _read_normalised_crlf(path)


def _read_normalised_crlf(path):
    """_read_normalised for a log holding "\r": "\r\n" made "\n" chunk by
    chunk, in one bytearray no larger than the file."""
    with open(path, "rb") as f:
        size = f.seek(0, 2)
        if size > _host.WHOLE_FILE_BOUND:
            return None
        f.seek(0)
        buf = bytearray(size)
        view = memoryview(buf)
        written = 0
        pending_cr = b""
        while True:
            raw = f.read(CHUNK)
            if not raw:
                break
            data = pending_cr + raw if pending_cr else raw
            pending_cr = b""
            if data.endswith(b"\r"):
                pending_cr = b"\r"
                data = data[:-1]
            if b"\r" in data:
                data = data.replace(b"\r\n", b"\n")
            end = written + len(data)
            if end > _host.WHOLE_FILE_BOUND:
                return None  # it grew past the bound while read
            if end > len(buf):  # the file grew while read
                buf.extend(bytes(end - len(buf)))
                view.release()
                view = memoryview(buf)
            view[written:end] = data
            written = end
        data = pending_cr
        if data:
            end = written + len(data)
            if end > len(buf):
                buf.extend(bytes(end - len(buf)))
                view.release()
                view = memoryview(buf)
            view[written:end] = data
            written = end
    view.release()
    del buf[written:]
    return buf


def _count_newlines(text, nl, start, end):
    """How many nl text[start:end] holds (the plug-in counts bytes with memchr)."""
    count = None if isinstance(text, str) else getattr(_host, "count_newlines", None)
    return text.count(nl, start, end) if count is None else count(text, start, end)


def _line_offset(text, nl, index):
    """Where line `index` (from 0) of text starts; len(text) past the last."""
    pos = 0
    while index:
        stop = min(len(text), pos + CHUNK)
        here = _count_newlines(text, nl, pos, stop)
        if here < index and stop < len(text):
            index -= here
            pos = stop
            continue
        while index:
            at = text.find(nl, pos)
            if at < 0:
                return len(text)
            pos = at + 1
            index -= 1
    return pos


# Bytes of typical log text, most frequent first: a keyword is looked for by
# its rarest byte (memchr), as long as that byte does not turn up too often.
_COMMON = b" etaoinsrhldcumfpgwybvkxjqz0123456789:.-/,=_[]()ETAOINSRHLDCUMFPGWYBVKXJQZ"


def _rare_byte(needle):
    def rarity(i):
        at = _COMMON.find(needle[i:i + 1])
        return len(_COMMON) if at < 0 else at
    return max(range(len(needle)), key=rarity)


def _needle_finder(needle, by_rare_byte):
    """find(hay, pos, end, misses): where needle next occurs in hay[pos:end]
    (bytes), or -1. By its rarest byte when asked; misses[0] counts that
    byte's false alarms in this buffer, and past a few the plain find takes
    over."""
    rare_at = _rare_byte(needle) if needle and by_rare_byte else -1
    rare = needle[rare_at:rare_at + 1]
    width = len(needle)

    def find_needle(hay, pos, end, misses):
        if rare_at < 0 or misses[0] > 64:
            return hay.find(needle, pos, end)
        while True:
            at = hay.find(rare, pos + rare_at, end)
            if at < 0:
                return -1
            cand = at - rare_at
            if cand + width <= end and hay.startswith(needle, cand):
                return cand
            misses[0] += 1
            if misses[0] > 64:
                return hay.find(needle, cand + 1, end)
            pos = cand + 1
    return find_needle


def search_lines_reference(lines, bookmark, test, before, after, max_occur, maxsize, nl):
    """The line rules over a list of lines: the UTF-16 path, and the reference
    the streaming search is held to."""
    if not bookmark.none and lines and bookmark.equals_exact(lines[-1]):
        return [_as_utf8(bookmark.exact)]
    start = 0
    new_bookmark = None if bookmark.none else bookmark.adjusted
    if not bookmark.none:
        for i, line in enumerate(lines):
            if bookmark.equals_adjusted(line):
                start = i + 1
                break
    searched = lines[start:]
    if not searched:
        return []
    hits = deque(maxlen=max_occur) if max_occur > 0 else []
    size = 0
    exceeded = False
    for i, line in enumerate(searched):
        if line != nl:
            new_bookmark = line
        if not test(line) or exceeded:
            continue
        hit = nl[:0].join(searched[max(0, i - before):i + 1 + after])
        hits.append(hit)
        if max_occur == 0:
            size += len(_as_utf8(hit))
            if size + SIZE_OVERHEAD > int(maxsize):
                exceeded = True
                hits = [EXCEEDED]
    if exceeded:
        return [EXCEEDED, _as_utf8(new_bookmark if new_bookmark is not None else "None")]
    return _finish(list(hits), new_bookmark if new_bookmark is not None else "None", maxsize)


class _StopAt(Exception):
    """The budget ran out before the line starting at buf[pos]."""

    def __init__(self, pos):
        Exception.__init__(self)
        self.pos = pos


# A resume bookmark: a line (with its "\n"), "@", the file offset right after
# it, where a search that ran out of time stopped, "." and a digest of the
# file's first bytes and of the bytes before the offset. No line bookmark has
# text after its "\n".
_HEAD, _WINDOW = 4096, 65536


def _window_digest(path, offset):
    with open(path, "rb", buffering=0) as f:
        head = f.read(min(_HEAD, offset))
        low = max(0, offset - _WINDOW)
        f.seek(low)
        window = f.read(offset - low)
    return _host.digest(head + b"\n" + window)


def _resume_mark(path, line, offset):
    return _as_utf8(line) + b"@%d." % offset + _window_digest(path, offset).encode()


def _split_resume(text):
    """(line text, (offset, digest)) of a resume bookmark; (text, None) for
    any other."""
    at = text.rfind("\n@")
    digits, dot, digest = text[at + 2:].partition(".") if at >= 0 else ("", "", "")
    if (not digits or len(digits) > 18 or not digits.isdigit() or not digits.isascii()
            or not dot or len(digest) != 16 or digest.strip("0123456789abcdef")):
        return text, None
    return text[:at + 1], (int(digits), digest)


def _offset_after_lines(path, anchor, lines):
    """The file offset after `lines` more "\n" from the offset `anchor`."""
    if not lines:
        return anchor
    with open(path, "rb", buffering=0) as f:
        f.seek(anchor)
        pos = anchor
        while True:
            block = f.read(CHUNK)
            if not block:
                return pos
            here = _count_newlines(block, b"\n", 0, len(block))
            if here >= lines:
                at = -1
                for _ in range(lines):
                    at = block.find(b"\n", at + 1)
                return pos + at + 1
            lines -= here
            pos += len(block)


def _resumes_at(path, mark, resume):
    """Whether the line ending right before the resume offset in the file is
    the bookmark's line (as the search reads it: "\r\n" as "\n") and the
    file's first bytes and the bytes before the offset are those the stopped
    run saw, so the search goes on from there. Another file, or one
    truncated or rewritten since, fails it."""
    offset, digest = resume
    line = mark.adjusted
    if offset <= 0 or len(line) > LINE_CAP:
        return False
    with open(path, "rb", buffering=0) as f:
        size = f.seek(0, 2)
        if offset > size:
            return False
        low = max(0, offset - len(line) - 2)
        f.seek(low)
        raw = f.read(offset - low)
    if not raw.endswith(b"\n"):
        return False
    start = raw.rfind(b"\n", 0, len(raw) - 1) + 1
    if start == 0 and low > 0:
        return False  # longer than the bookmark's line
    found = raw[start:]
    if found.endswith(b"\r\n"):
        found = found[:-2] + b"\n"
    return mark.equals_adjusted(found) and _window_digest(path, offset) == digest


def _search_stream(path, bookmark, hit_lines, before, after, max_occur, maxsize):
    """The line rules over a byte log, from the bookmark (a line, or a resume
    bookmark), under the search's budget: checked after each chunk (the
    first chunk is always searched, so every run gets further), and by
    hit_lines where it checks it before lines."""
    text, resume = _split_resume(bookmark)
    mark = Bookmark(text, False)
    resumed = resume is not None and not mark.none and _resumes_at(path, mark, resume)
    if resume is not None and not resumed:
        # Another file than the one the run stopped in (renamed or not), or
        # that file truncated or rewritten since: searched whole.
        mark = Bookmark("None", False)
    stream = _LineStream(mark, before, after, max_occur, maxsize, resumed)
    chunks = _stream_chunks(path, resume[0] if resumed else 0)
    for buf, end, anchor, lines, stoppable in chunks:
        at = stream.feed(buf, end, hit_lines)
        if at is None and (not stoppable or not _host.expired()):
            continue
        return stream.stop(path, chunks, buf, end if at is None else at, anchor, lines, maxsize)
    return stream.finish(maxsize)


def _take_lines(buf, pos, end, wanted, parts):
    """Appends up to `wanted` lines of buf[pos:end] to parts; the lines still
    wanted."""
    while wanted and pos < end:
        nl = buf.find(b"\n", pos, end)
        stop = end if nl < 0 else nl + 1
        parts.append(buf[pos:stop])
        pos = stop
        wanted -= 1
    return wanted


class _LineStream:
    """The line rules over chunks of a byte log, keeping only what a hit can
    still need: the last `before` searched lines, the hits still collecting
    lines after them, the kept hits and the last non-blank line."""

    def __init__(self, bookmark, before, after, max_occur, maxsize, resumed=False):
        self.bookmark = bookmark
        self.before = before
        self.after = after
        self.max_occur = max_occur
        self.limit = int(maxsize) - SIZE_OVERHEAD
        # Resumed: the chunks begin right after the bookmark's line.
        self.resumed = resumed
        self.bookmark_seen = bookmark.none or resumed
        self.last_line = None
        self._reset()

    def _reset(self):
        self.ring = deque(maxlen=self.before) if self.before > 0 else None
        self.pending = []  # [parts, lines still wanted]
        self.hits = deque(maxlen=self.max_occur) if self.max_occur > 0 else []
        self.size = 0
        self.exceeded = False
        self.new_bookmark = None if self.bookmark.none else self.bookmark.adjusted
        self.any_searched = False

    def _keep(self, hit):
        if self.exceeded:
            return
        self.hits.append(hit)
        if self.max_occur == 0:
            self.size += len(hit)
            if self.size > self.limit:
                self.exceeded = True
                self.hits = []

    def feed(self, buf, end, hit_lines):
        """buf[:end]: whole lines (the last chunk may end without "\n");
        hit_lines(buf, start, end): the (start, end) of each hit line in order,
        or _StopAt(pos) when the budget ran out before the line at pos. Returns
        that pos, where the lines not searched begin, or None."""
        last_start = buf.rfind(b"\n", 0, end - 1) + 1
        self.last_line = bytes(buf[last_start:end])
        start = 0
        if not self.bookmark_seen:
            found = self.bookmark.find_in(buf, 0, end)
            if found is not None:
                self.bookmark_seen = True
                self._reset()
                start = found[1]
        if start >= end:
            return
        self.any_searched = True
        # Hits still collecting their after lines take this chunk's first lines.
        if self.pending:
            still = []
            for entry in self.pending:
                parts, wanted = entry
                wanted = _take_lines(buf, start, end, wanted, parts)
                if wanted:
                    still.append([parts, wanted])
                else:
                    self._keep(b"".join(parts))
            self.pending = still
        stop_at = None
        try:
            for ls, le in hit_lines(buf, start, end):
                if self.exceeded:
                    break
                parts = []
                # Lines before, within this chunk, then from the ring.
                pos = ls
                count = 0
                while count < self.before and pos > start:
                    prev = buf.rfind(b"\n", start, pos - 1) + 1
                    if prev < start:
                        prev = start
                    parts.append(buf[prev:pos])
                    pos = prev
                    count += 1
                if count < self.before and self.ring:
                    take = min(self.before - count, len(self.ring))
                    parts.extend(reversed(list(self.ring)[len(self.ring) - take:]))
                parts.reverse()
                parts.append(buf[ls:le])
                wanted = _take_lines(buf, le, end, self.after, parts)
                if wanted:
                    self.pending.append([parts, wanted])
                else:
                    self._keep(b"".join(parts))
        except _StopAt as at:
            # Lines from at.pos on were not searched: this run ends before them.
            stop_at = end = at.pos
        # The last non-blank searched line.
        pos = end
        while pos > start:
            prev = buf.rfind(b"\n", start, pos - 1) + 1
            if prev < start:
                prev = start
            if buf[prev:pos] != b"\n":
                self.new_bookmark = bytes(buf[prev:pos])
                break
            pos = prev
        if self.ring is not None:
            lines = []
            pos = end
            while len(lines) < self.before and pos > start:
                prev = buf.rfind(b"\n", start, pos - 1) + 1
                if prev < start:
                    prev = start
                lines.append(bytes(buf[prev:pos]))
                pos = prev
            self.ring.extend(reversed(lines))
        return stop_at

    def finish(self, maxsize):
        if self.resumed and not self.any_searched:
            return [_as_utf8(self.bookmark.exact)]  # nothing after the resume point
        if (not self.resumed and not self.bookmark.none and self.last_line
                and self.bookmark.equals_exact(self.last_line)):
            return [_as_utf8(self.bookmark.exact)]
        if not self.any_searched:
            return []
        for parts, _ in self.pending:
            self._keep(b"".join(parts))
        nb = self.new_bookmark if self.new_bookmark is not None else b"None"
        if self.exceeded:
            return [EXCEEDED, nb]
        return _finish(list(self.hits), nb, maxsize)

    def stop(self, path, chunks, buf, at, anchor, lines, maxsize):
        """The answer of a search that ran out of time before buf[at:]: the
        hits so far and a resume bookmark naming the line before `at` and
        the file offset where the lines not searched begin. buf[0] starts
        `lines` lines after the offset `anchor`; `chunks` yields the rest."""
        line = bytes(buf[buf.rfind(b"\n", 0, at - 1) + 1:at])
        offset = _offset_after_lines(path, anchor, lines + buf.count(b"\n", 0, at))
        with open(path, "rb", buffering=0) as f:
            if f.seek(0, 2) == offset:
                return self.finish(maxsize)  # nothing was left: the search is complete
        if not self.bookmark_seen:
            # The hits so far count only if the bookmark's line is not
            # further on (the whole file is then searched); it is looked
            # for at once, without searching.
            for buf2, end2, anchor2, lines2, _ in chunks:
                found = self.bookmark.find_in(buf2, 0, end2)
                if found is not None:
                    after = _offset_after_lines(path, anchor2,
                                                lines2 + buf2.count(b"\n", 0, found[1]))
                    return [OUT_OF_TIME, _resume_mark(path, self.bookmark.adjusted, after)]
        for parts, _ in self.pending:
            self._keep(b"".join(parts))
        if self.exceeded:
            return [OUT_OF_TIME, EXCEEDED, _resume_mark(path, line, offset)]
        return [OUT_OF_TIME] + _finish(list(self.hits), _resume_mark(path, line, offset), maxsize)


def _flags(match_case):
    import re
    flags = re.M | re.S
    if match_case != "True":
        flags |= re.I
    return flags


class _OutOfTime(Exception):
    pass


def _guarded(function):
    """greplines answering OUT_OF_TIME when the search's budget ran out."""
    def greplines(*args):
        try:
            return function(*args)
        except _OutOfTime:
            return [OUT_OF_TIME]
    return greplines


def _read_utf16(path):
    """The decoded text of a UTF-16 log (read whole), or None above the bound."""
    with open(path, "rb") as f:
        if f.seek(0, 2) > _host.WHOLE_FILE_BOUND:
            return None
        f.seek(0)
        return _decode_utf16(f.read())


class _Budgeted:
    """Python's engine (back-references, look-around, ...): the search's
    deadline is checked before each match it tries."""

    def __init__(self, pattern):
        self.pattern = pattern

    def search(self, buf, pos=0, end=None):
        if _host.expired():
            raise _OutOfTime()
        return self.pattern.search(buf, pos, len(buf) if end is None else end)

    def finditer(self, text):
        if _host.expired():
            raise _OutOfTime()
        for m in self.pattern.finditer(text):
            yield m
            if _host.expired():
                raise _OutOfTime()


class _Span:
    __slots__ = ("text", "s", "e")

    def __init__(self, text, s, e):
        self.text, self.s, self.e = text, s, e

    def start(self):
        return self.s

    def end(self):
        return self.e

    def group(self):
        return self.text[self.s:self.e]


class _Linear:
    """RE2, linear in the text: the same matches as Python's engine for the
    patterns _re2_of translates."""

    def __init__(self, compiled):
        self.compiled = compiled

    def search(self, buf, pos=0, end=None):
        found = _host.search(self.compiled, buf, pos, len(buf) if end is None else end)
        return None if found is None else _Span(buf, found[0], found[1])

    def finditer(self, text):
        pos = 0
        while True:
            m = self.search(text, pos)
            if m is None:
                return
            assert m.e > m.s, "a pattern that can match empty stays with Python's engine"
            yield m
            pos = m.e


_WORD = b"0-9A-Za-z_"
_SPACE = b"\\t\\n\\x0b\\f\\r\\x20"  # Python's \s for bytes: RE2's lacks \v
_CLASS_ESCAPES = {b"d": b"0-9", b"w": _WORD, b"s": _SPACE}
_CONTROL = {b"n": 10, b"t": 9, b"r": 13, b"f": 12, b"v": 11, b"a": 7}
_ASSERTIONS = {b"A": b"\\A", b"Z": b"\\z", b"b": b"\\b", b"B": b"\\B"}
_HEX = b"0123456789abcdefABCDEF"


def _byte(b):
    if 48 <= b <= 57 or 65 <= b <= 90 or 97 <= b <= 122:
        return bytes([b])
    return b"\\x%02x" % b


def _single(p, j, in_class):
    """(byte, next j) of one character at p[j] (a literal or an escape that
    stands for one byte), or None."""
    c = p[j:j + 1]
    if c != b"\\":
        return (p[j], j + 1) if c else None
    e = p[j + 1:j + 2]
    if e in _CONTROL:
        return _CONTROL[e], j + 2
    if in_class and e == b"b":
        return 8, j + 2
    if e == b"x" and len(p) >= j + 4 and p[j + 2] in _HEX and p[j + 3] in _HEX:
        return int(p[j + 2:j + 4], 16), j + 4
    if e and not e.isalnum() and e[0] < 0x80:
        return e[0], j + 2
    return None


def _class(p, i, ignore_case):
    """(RE2 class, next i) of the class opening at p[i], or None."""
    j = i + 1
    out = [b"["]
    if p[j:j + 1] == b"^":
        out.append(b"^")
        j += 1
    first = True
    while True:
        c = p[j:j + 1]
        if not c:
            return None
        if c == b"]" and not first:
            return b"".join(out) + b"]", j + 1
        first = False
        if c == b"[":
            return None
        e = p[j + 1:j + 2] if c == b"\\" else b""
        if e in _CLASS_ESCAPES:
            out.append(_CLASS_ESCAPES[e])
            j += 2
            continue
        if e in (b"D", b"W"):
            out.append(b"\\" + e)
            j += 2
            continue
        one = _single(p, j, True)
        if one is None:
            return None
        low, j = one
        high = low
        if p[j:j + 1] == b"-" and p[j + 1:j + 2] not in (b"]", b""):
            one = _single(p, j + 1, True)
            if one is None:
                return None
            high, j = one
            if high < low:
                return None
        if ignore_case and high >= 0x80:
            return None  # Python folds ASCII letters only, RE2 Latin-1 ones too
        out.append(_byte(low) if high == low else _byte(low) + b"-" + _byte(high))


def _quantifier(p, i):
    """(RE2 text, its minimum, next i) of the quantifier at p[i]; "literal"
    when p[i] is a "{" Python takes as a character; None when RE2 cannot say it."""
    c = p[i:i + 1]
    if c in (b"*", b"+", b"?"):
        text, low, j = c, 0 if c != b"+" else 1, i + 1
    else:
        if p[i + 1:i + 2] == b"}":
            return "literal"
        j = i + 1
        lo = hi = b""
        while p[j:j + 1].isdigit():
            lo += p[j:j + 1]
            j += 1
        if p[j:j + 1] == b",":
            j += 1
            while p[j:j + 1].isdigit():
                hi += p[j:j + 1]
                j += 1
            comma = True
        else:
            hi, comma = lo, False
        if p[j:j + 1] != b"}":
            return "literal"
        j += 1
        low = int(lo) if lo else 0
        high = int(hi) if hi else None
        if low > 1000 or (high is not None and (high > 1000 or high < low)):
            return None
        text = b"{%d,%s}" % (low, b"" if high is None else b"%d" % high) if comma else b"{%d}" % low
    if p[j:j + 1] == b"?":
        text += b"?"
        j += 1
    if p[j:j + 1] in (b"+", b"*", b"?", b"{"):
        return None  # possessive or a repeated repeat
    return text, low, j


def _re2_of(p, ignore_case, no_empty):
    """The RE2 text (Latin-1) that matches where Python's engine matches the
    bytes pattern p with MULTILINE and DOTALL, or None when p uses something
    outside the subset known to mean the same in both (back-references,
    look-around, inline flags, octal escapes, ...). With no_empty, None also
    when a match could be empty."""
    out = [b"(?ms)"]
    stack = []
    alt_empty = False  # a finished alternative of the open group can be empty
    cur = True  # the current alternative so far can be empty
    before = True  # `cur` before the last item
    item = None  # whether the last item can be empty; None: nothing to repeat
    i, n = 0, len(p)
    while i < n:
        c = p[i:i + 1]
        if c in (b"*", b"+", b"?", b"{"):
            q = _quantifier(p, i)
            if q == "literal":
                out.append(b"\\x7b")
                before, cur, item = cur, False, False
                i += 1
                continue
            if q is None or item is None:
                return None
            text, low, i = q
            out.append(text)
            cur = before and (item or low == 0)
            item = None
            continue
        if c == b"(":
            if p[i + 1:i + 2] == b"?":
                if p[i + 2:i + 3] == b":":
                    i += 3
                elif p[i + 2:i + 4] == b"P<":
                    close = p.find(b">", i)
                    if close < 0:
                        return None
                    i = close + 1
                else:
                    return None
            else:
                i += 1
            out.append(b"(?:")
            stack.append((alt_empty, cur))
            alt_empty, cur, item = False, True, None
            continue
        if c == b")":
            if not stack:
                return None
            empty = alt_empty or cur
            alt_empty, before = stack.pop()
            cur, item = before and empty, empty
            out.append(b")")
            i += 1
            continue
        if c == b"|":
            alt_empty, cur, item = alt_empty or cur, True, None
            out.append(b"|")
            i += 1
            continue
        if c in (b"^", b"$"):
            out.append(c)
            before, item = cur, None
            i += 1
            continue
        if c == b".":
            out.append(b".")
        elif c == b"[":
            found = _class(p, i, ignore_case)
            if found is None:
                return None
            out.append(found[0])
            i = found[1]
            before, cur, item = cur, False, False
            continue
        elif c == b"\\" and p[i + 1:i + 2] in _ASSERTIONS:
            out.append(_ASSERTIONS[p[i + 1:i + 2]])
            before, item = cur, None
            i += 2
            continue
        elif c == b"\\" and p[i + 1:i + 2] in _CLASS_ESCAPES:
            out.append(b"[" + _CLASS_ESCAPES[p[i + 1:i + 2]] + b"]")
            i += 2
            before, cur, item = cur, False, False
            continue
        elif c == b"\\" and p[i + 1:i + 2] in (b"D", b"W", b"S"):
            e = p[i + 1:i + 2]
            out.append(b"[^" + _CLASS_ESCAPES[e.lower()] + b"]")
            i += 2
            before, cur, item = cur, False, False
            continue
        else:
            one = _single(p, i, False)
            if one is None:
                return None
            b, i = one
            if ignore_case and b >= 0x80:
                return None
            out.append(_byte(b))
            before, cur, item = cur, False, False
            continue
        i += 1
        before, cur, item = cur, False, False
    if stack or (no_empty and (alt_empty or cur)):
        return None
    return b"".join(out)


def _pattern(keyword, match_case, whole_text):
    """The keyword's expression over bytes: RE2 where it means the same,
    Python's engine under the search's budget otherwise. An invalid
    expression raises re.error as before."""
    import re
    raw = keyword.encode("utf-8", "surrogateescape")
    compiled = re.compile(raw, _flags(match_case))
    ignore_case = match_case != "True"
    text = _re2_of(raw, ignore_case, whole_text)
    if text is not None:
        linear = _host.compile(text, ignore_case)
        if linear is not None:
            return _Linear(linear)
    return _Budgeted(compiled)


def _int(text):
    return int(text)
