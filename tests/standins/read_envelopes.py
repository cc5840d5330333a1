#!/usr/bin/python3
"""Reads the envelopes a stand-in tracker stored, with the sentry_sdk parser, for tests.

Usage: /usr/bin/python3 read_envelopes.py DIR|FILE...

Prints one JSON array, an element per envelope (files NNNN.envelope in a directory, in
name order): {"file", "headers", "event", "items", "framing_error", "request"} where
"event" is what sentry_sdk's Envelope.deserialize(raw).get_event() returns, "items" the item
headers, "request" the stored NNNN.json (method, path, headers) when present, and
"framing_error" null or why the bytes do not follow the envelope framing (each item's
declared length must match its payload exactly: sentry_sdk itself does not check this).
"""
import json
import os
import sys

from sentry_sdk.envelope import Envelope


def framing_error(raw):
    header, sep, rest = raw.partition(b"\n")
    if not sep:
        return "no line feed after the envelope header"
    json.loads(header)
    while rest:
        item_header, sep, rest = rest.partition(b"\n")
        if not sep:
            return "no line feed after an item header"
        length = json.loads(item_header).get("length")
        if length is None:
            return "item header without length"
        payload, rest = rest[:length], rest[length:]
        if len(payload) != length:
            return "item shorter (%d) than its length %d" % (len(payload), length)
        if rest and not rest.startswith(b"\n"):
            return "item longer than its length %d" % length
        rest = rest[1:]
    if not raw.endswith(b"\n"):
        return "no line feed at the end"
    return None


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    envelope = Envelope.deserialize(raw)
    request = None
    meta = path[: -len(".envelope")] + ".json"
    if path.endswith(".envelope") and os.path.exists(meta):
        with open(meta) as f:
            request = json.load(f)
    try:
        error = framing_error(raw)
    except ValueError as e:
        error = "bad JSON: %s" % e
    return {
        "file": path,
        "headers": envelope.headers,
        "event": envelope.get_event(),
        "items": [item.headers for item in envelope.items],
        "framing_error": error,
        "request": request,
    }


def main():
    paths = []
    for arg in sys.argv[1:]:
        if os.path.isdir(arg):
            paths += sorted(os.path.join(arg, n) for n in os.listdir(arg) if n.endswith(".envelope"))
        else:
            paths.append(arg)
    json.dump([read(p) for p in paths], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
