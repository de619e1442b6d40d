# Shared start of every search script: the parser runs this text followed by
# one script in the module "telemetryloggrep". Logs are searched as bytes;
# a UTF-16 log (byte-order mark) is decoded and searched as str. Only what
# every script needs is imported here: the interpreter starts for every file.

CHUNK = 1 << 20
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


class Bookmark:
    """The line a previous run ended at; "None" for none. A bookmark that went
    through wide text holds U+FFFD for bytes that were not UTF-8: a line then
    equals it when its decoded text does."""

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
        self.fuzzy = (not as_str) and "\ufffd" in text
        if self.fuzzy:
            self.exact_text = text
            self.adjusted_text = text if text.endswith("\n") else text + "\n"

    def equals_exact(self, line):
        if line == self.exact:
            return True
        return self.fuzzy and line.decode("utf-8", "replace") == self.exact_text

    def equals_adjusted(self, line):
        if line == self.adjusted:
            return True
        return self.fuzzy and line.decode("utf-8", "replace") == self.adjusted_text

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


def _stream_chunks(path):
    """Normalised ("\r\n" -> "\n") whole lines of a byte log, read through
    one reused buffer: yields (buf, end) with the lines in buf[:end]; the last
    one may end without "\n". buf is overwritten by the next read."""
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    kept = 0  # bytes of an unfinished line at the start of buf
    pending_cr = False
    with open(path, "rb", buffering=0) as f:
        while True:
            if kept == len(buf):  # one line longer than the buffer
                view.release()
                buf.extend(bytes(len(buf)))
                view = memoryview(buf)
            got = f.readinto(view[kept:])
            if not got:
                break
            filled = kept + got
            if pending_cr or buf.find(b"\r", kept, filled) >= 0:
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
            cut = buf.rfind(b"\n", 0, filled) + 1
            if cut:
                yield buf, cut
            kept = filled - cut
            if kept:
                buf[:kept] = buf[cut:filled]
    tail = bytes(view[:kept]) + (b"\r" if pending_cr else b"")
    view.release()
    if tail:
        yield tail, len(tail)


def _read_normalised(path):
    """The whole byte log, normalised, in one bytearray no larger than the file."""
    with open(path, "rb") as f:
        size = f.seek(0, 2)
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


class _LineStream:
    """The line rules over chunks of a byte log, keeping only what a hit can
    still need: the last `before` searched lines, the hits still collecting
    lines after them, the kept hits and the last non-blank line."""

    def __init__(self, bookmark, before, after, max_occur, maxsize):
        self.bookmark = bookmark
        self.before = before
        self.after = after
        self.max_occur = max_occur
        self.limit = int(maxsize) - SIZE_OVERHEAD
        self.bookmark_seen = bookmark.none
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
        hit_lines(buf, start, end): the (start, end) of each hit line in order."""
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
                pos = start
                while wanted and pos < end:
                    nl = buf.find(b"\n", pos, end)
                    stop = end if nl < 0 else nl + 1
                    parts.append(buf[pos:stop])
                    pos = stop
                    wanted -= 1
                if wanted:
                    still.append([parts, wanted])
                else:
                    self._keep(b"".join(parts))
            self.pending = still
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
            wanted = self.after
            pos = le
            while wanted and pos < end:
                nl = buf.find(b"\n", pos, end)
                stop = end if nl < 0 else nl + 1
                parts.append(buf[pos:stop])
                pos = stop
                wanted -= 1
            if wanted:
                self.pending.append([parts, wanted])
            else:
                self._keep(b"".join(parts))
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

    def finish(self, maxsize):
        if not self.bookmark.none and self.last_line and self.bookmark.equals_exact(self.last_line):
            return [_as_utf8(self.bookmark.exact)]
        if not self.any_searched:
            return []
        for parts, _ in self.pending:
            self._keep(b"".join(parts))
        nb = self.new_bookmark if self.new_bookmark is not None else b"None"
        if self.exceeded:
            return [EXCEEDED, nb]
        return _finish(list(self.hits), nb, maxsize)


def _flags(match_case):
    import re
    flags = re.M | re.S
    if match_case != "True":
        flags |= re.I
    return flags


def _int(text):
    return int(text)
