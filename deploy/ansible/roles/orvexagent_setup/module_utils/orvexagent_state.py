"""The agent's state file (/opt/orvexagent/etc/.machine_state), read the way the installer reads it.

decode_state() gives the same record as the installer's decoder for any content, or no record
where the installer's read fails; read_state() believes only a file that nobody but root could
have written.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import errno
import os
import re
import stat

STATE_FILE = "/opt/orvexagent/etc/.machine_state"
# The state the installer writes is a few hundred bytes; a larger file is not read at all.
STATE_LIMIT = 64 * 1024
FIELDS = ("MachineID", "Enabled", "Name", "UpdateChannel")

# The installer refuses deeper nesting rather than walking it.
_MAX_DEPTH = 10000
_WHITE_SPACE = re.compile(r"[ \t\n\r]*")
_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")
_PLAIN_TEXT = re.compile(u"[^\"\\\\\x00-\x1f]*")
_HEX4 = re.compile(r"[0-9a-fA-F]{4}")
_ESCAPES = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
_ASCII_LOWER = dict((c, c + 32) for c in range(ord("A"), ord("Z") + 1))


def empty_record():
    return {"MachineID": "", "Enabled": False, "Name": "", "UpdateChannel": ""}


def _sequence_length(data, i):
    """Length of the valid UTF-8 sequence at data[i] (no overlong forms, surrogates or values
    above U+10FFFF), or 0."""
    c = data[i]
    if c < 0x80:
        return 1
    if 0xC2 <= c <= 0xDF:
        n, rune, low = 2, c & 0x1F, 0x80
    elif 0xE0 <= c <= 0xEF:
        n, rune, low = 3, c & 0x0F, 0x800
    elif 0xF0 <= c <= 0xF4:
        n, rune, low = 4, c & 0x07, 0x10000
    else:
        return 0
    if len(data) - i < n:
        return 0
    for k in range(1, n):
        if data[i + k] & 0xC0 != 0x80:
            return 0
        rune = (rune << 6) | (data[i + k] & 0x3F)
    if rune < low or rune > 0x10FFFF or 0xD800 <= rune <= 0xDFFF:
        return 0
    return n


def _text_of(data):
    """The content as text; each byte that does not start a valid UTF-8 sequence stands for
    U+FFFD on its own (not one U+FFFD per broken sequence, as Python's "replace" does)."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        pass
    parts = []
    i = 0
    while i < len(data):
        n = _sequence_length(data, i)
        if n == 0:
            parts.append(u"\ufffd")
            i += 1
        else:
            parts.append(data[i:i + n].decode("utf-8"))
            i += n
    return u"".join(parts)


def _field_for(key):
    """The record field a key fills: the exact name first, else the name ignoring ASCII case."""
    if key in FIELDS:
        return key
    folded = key.translate(_ASCII_LOWER)
    for name in FIELDS:
        if folded == name.lower():
            return name
    return None


class _Decoder:
    """Walks the JSON text without recursion, filling the record in document order (so a
    repeated key, in any case, ends with its last value)."""

    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.stack = []  # "{" or "[" per open container
        self.record = empty_record()
        self.error = None
        self.top_is_object = False
        self.pending = None  # the field named by the last key of the top-level object

    def fail(self, reason):
        self.error = reason  # a syntax error outweighs an earlier type error
        return False

    def type_error(self, kind, field):
        if self.error is None:
            self.error = "%s where %s is expected" % (kind, "an object" if field is None else
                                                      "a bool for Enabled" if field == "Enabled" else
                                                      "a string for " + field)

    def skip_white_space(self):
        self.pos = _WHITE_SPACE.match(self.text, self.pos).end()

    def open(self, kind):
        self.stack.append(kind)
        depth = len(self.stack)
        if depth > _MAX_DEPTH:
            return self.fail("syntax: nested too deeply")
        if depth == 1:
            self.top_is_object = kind == "{"
            if not self.top_is_object:
                self.type_error("array", None)
        elif depth == 2 and self.top_is_object and self.pending is not None:
            self.type_error("object" if kind == "{" else "array", self.pending)
        return True

    def scalar(self, kind, value):
        depth = len(self.stack)
        if depth == 0:
            if kind != "null":
                self.type_error(kind, None)
            return
        if depth != 1 or not self.top_is_object or self.pending is None:
            return
        field, self.pending = self.pending, None
        if kind == "null":
            return  # null leaves a field as it is
        if kind != ("bool" if field == "Enabled" else "string"):
            self.type_error(kind, field)
            return
        self.record[field] = value

    def string(self):
        """The string starting at self.pos (a quote), or None on a syntax error."""
        text, pos, parts = self.text, self.pos + 1, []
        while True:
            plain = _PLAIN_TEXT.match(text, pos)
            parts.append(plain.group())
            pos = plain.end()
            if pos >= len(text):
                return None
            c = text[pos]
            if c == '"':
                self.pos = pos + 1
                return u"".join(parts)
            if c != "\\" or pos + 1 >= len(text):
                return None  # a control character, or the text ends
            escape = text[pos + 1]
            if escape in _ESCAPES:
                parts.append(_ESCAPES[escape])
                pos += 2
                continue
            if escape != "u" or not _HEX4.match(text, pos + 2):
                return None
            unit = int(text[pos + 2:pos + 6], 16)
            pos += 6
            if 0xD800 <= unit <= 0xDBFF:
                low = int(text[pos + 2:pos + 6], 16) if text.startswith("\\u", pos) and _HEX4.match(text, pos + 2) else 0
                if 0xDC00 <= low <= 0xDFFF:
                    parts.append(chr(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)))
                    pos += 6
                else:
                    parts.append(u"\ufffd")  # an unpaired surrogate stands for U+FFFD
            elif 0xDC00 <= unit <= 0xDFFF:
                parts.append(u"\ufffd")
            else:
                parts.append(chr(unit))

    def value(self):
        """Reads one value, or opens a container. Returns "value", "{", "[" or False."""
        text = self.text
        if self.pos >= len(text):
            return self.fail("syntax: unexpected end of JSON input")
        c = text[self.pos]
        if c in "{[":
            self.pos += 1
            return c if self.open(c) else False
        if c == '"':
            s = self.string()
            if s is None:
                return self.fail("syntax: bad string at offset %d" % self.pos)
            self.scalar("string", s)
            return "value"
        if c in "-0123456789":
            number = _NUMBER.match(text, self.pos)
            if not number:
                return self.fail("syntax: bad number at offset %d" % self.pos)
            if float(number.group()) in (float("inf"), float("-inf")):
                return self.fail("syntax: number overflow at offset %d" % self.pos)
            self.pos = number.end()
            self.scalar("number", None)
            return "value"
        for word, kind, val in (("true", "bool", True), ("false", "bool", False), ("null", "null", None)):
            if text.startswith(word, self.pos):
                self.pos += len(word)
                self.scalar(kind, val)
                return "value"
        return self.fail("syntax: invalid character at offset %d" % self.pos)

    def key(self):
        if self.pos >= len(self.text) or self.text[self.pos] != '"':
            return self.fail("syntax: key expected at offset %d" % self.pos)
        k = self.string()
        if k is None:
            return self.fail("syntax: bad key at offset %d" % self.pos)
        if len(self.stack) == 1:
            self.pending = _field_for(k)
        self.skip_white_space()
        if not self.text.startswith(":", self.pos):
            return self.fail("syntax: colon expected at offset %d" % self.pos)
        self.pos += 1
        self.skip_white_space()
        return True

    def run(self):
        text = self.text
        self.skip_white_space()
        want_value = True
        while True:
            if want_value:
                got = self.value()
                if got is False:
                    return False
                self.skip_white_space()
                closer = {"{": "}", "[": "]"}.get(got)
                if closer:
                    if text.startswith(closer, self.pos):
                        self.pos += 1
                        self.stack.pop()
                    elif got == "{":
                        if not self.key():
                            return False
                        continue
                    else:
                        continue
            # After a value: the end, a separator or a closing bracket.
            self.skip_white_space()
            if not self.stack:
                if self.pos != len(text):
                    return self.fail("syntax: data after the value at offset %d" % self.pos)
                return True
            c = text[self.pos] if self.pos < len(text) else ""
            if c == ",":
                self.pos += 1
                self.skip_white_space()
                if self.stack[-1] == "{" and not self.key():
                    return False
                want_value = True
            elif c == {"{": "}", "[": "]"}[self.stack[-1]]:
                self.pos += 1
                self.stack.pop()
                want_value = False
            else:
                return self.fail("syntax: unexpected %s at offset %d" % (repr(c) if c else "end", self.pos))


def decode_state(data):
    """(record, None) for content the installer accepts, else (None, reason). A file holding
    only null gives the empty record; missing keys and null values leave fields empty/false."""
    text = _text_of(bytes(data))
    if text.startswith(u"\ufeff"):
        text = text[1:]  # a UTF-8 byte-order mark at the very start is skipped
    decoder = _Decoder(text)
    if not decoder.run() or decoder.error:
        return None, decoder.error or "unreadable"
    return decoder.record, None


def _untrusted_dir(path, st):
    if not stat.S_ISDIR(st.st_mode):
        return "%s is not a directory" % path
    if st.st_uid != 0:
        return "%s is not owned by root" % path
    if st.st_mode & 0o022:
        return "%s is writable by group or others" % path
    return None


def read_state(path=STATE_FILE, limit=STATE_LIMIT, check_owner=True):
    """The stored state, believed only from a root-owned regular file no one else may write,
    of at most `limit` bytes, in root-owned directories no one else may write.

    Returns a dict: present (a file is there), trusted, record (None when there is no
    trusted record) and note (why it is not believed, or the read error)."""
    found = dict(present=False, trusted=False, record=None, note=None)
    try:
        os.lstat(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            found.update(present=True, note="%s: %s" % (path, e.strerror))
        return found
    found["present"] = True
    # The agent's own directories must be real directories; those above them may be links.
    parents, d = [], os.path.dirname(path)
    while True:
        parents.append(d)
        if d == os.path.dirname(d):
            break
        d = os.path.dirname(d)
    for depth, d in enumerate(parents):
        try:
            st = os.lstat(d) if depth < 2 else os.stat(d)
        except OSError as e:
            found["note"] = "%s: %s" % (d, e.strerror)
            return found
        if stat.S_ISLNK(st.st_mode):
            found["note"] = "%s is a symbolic link" % d
            return found
        problem = _untrusted_dir(d, st) if check_owner else None
        if problem:
            found["note"] = problem
            return found
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except OSError as e:
        found["note"] = "%s is a symbolic link" % path if e.errno == errno.ELOOP else "%s: %s" % (path, e.strerror)
        return found
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            found["note"] = "%s is not a regular file" % path
            return found
        if check_owner and st.st_uid != 0:
            found["note"] = "%s is not owned by root" % path
            return found
        if check_owner and st.st_mode & 0o022:
            found["note"] = "%s is writable by group or others" % path
            return found
        if st.st_nlink != 1:  # a second name of a file elsewhere, which others may control
            found["note"] = "%s has %d names" % (path, st.st_nlink)
            return found
        chunks, size = [], 0
        while size <= limit:
            chunk = os.read(fd, limit + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as e:
        found["note"] = "%s: %s" % (path, e.strerror)
        return found
    finally:
        os.close(fd)
    if size > limit:
        found["note"] = "%s is larger than %d bytes" % (path, limit)
        return found
    record, error = decode_state(b"".join(chunks))
    if record is None:
        found["note"] = "%s cannot be decoded: %s" % (path, error)
        return found
    found.update(trusted=True, record=record)
    return found


def plain_text(record):
    """The record as the installer's -show-info prints it."""
    return u"{%s %s %s %s}" % (record["MachineID"], "true" if record["Enabled"] else "false", record["Name"],
                               record["UpdateChannel"])
