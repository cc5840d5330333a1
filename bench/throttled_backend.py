#!/usr/bin/python3
"""The backend stand-in (tests/standins/backend.py) behind a rate limiter on enrolments, for the
throttled fleet row of bench/run.

  throttled_backend.py --rate R --refusal 429|503 --decisions FILE [backend.py options...]

At most R enrolments (POST /agent/agent/) per second are let through, one every 1/R seconds,
without a burst allowance: the first request finds a free slot, each later one waits for the
next. Everything else (the root, the certificate, any other path) is never throttled.

What a refused caller is told:
  429  Retry-After: the seconds until the slot the limiter has set aside for this caller. The
       limiter keeps a queue: a refused caller is given the next slot not yet promised to
       anyone, so the callers waiting are told distinct times, one slot apart, in the order
       they asked. A caller back within a minute of its slot is let through on it (one that
       comes back early is refused again, told the same slot); later than that, its slot has
       lapsed and it queues again at the back.
  503  no Retry-After and no promise: a caller is let through when it happens to ask at a free
       slot.
The limiter knows a caller by the machine identifier of its submission (all machines of the
benchmark share one loopback address, so the address cannot tell them apart).

FILE gets one JSON line per enrolment request: {"t": monotonic seconds, "machine": identifier,
"status": 201|429|503 (the limiter's decision; 201 means let through), "retry_after": s}.
"""

import argparse
import json
import math
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "standins"))
import backend  # noqa: E402

# How long past its slot a promise is kept for a caller that comes back late.
PROMISE_GRACE = 60.0


class Limiter:
    def __init__(self, rate, refusal, decisions_path):
        self.interval = 1.0 / rate
        self.refusal = refusal
        self.next_free = 0.0  # monotonic time of the first slot neither used nor promised
        self.promised = {}  # caller -> monotonic time of its slot
        self.lock = threading.Lock()
        self.decisions = open(decisions_path, "a", buffering=1)

    def decide(self, caller):
        """Returns None to let the request through, else (status, headers) of the refusal."""
        with self.lock:
            now = time.monotonic()
            status, wait = self._decide(caller, now)
            self.decisions.write(json.dumps({"t": now, "machine": caller, "status": status,
                                             "retry_after": wait}) + "\n")
        if status == 201:
            return None
        return status, ({"Retry-After": str(wait)} if wait is not None else {})

    def _decide(self, caller, now):
        slot = self.promised.get(caller)
        if slot is not None:
            if now < slot:
                return 429, math.ceil(slot - now)
            del self.promised[caller]
            if now <= slot + PROMISE_GRACE:
                return 201, None
        if self.next_free <= now:
            self.next_free = now + self.interval
            return 201, None
        if self.refusal == 503:
            return 503, None
        slot = self.next_free
        self.next_free += self.interval
        if caller is not None:
            self.promised[caller] = slot
        return 429, math.ceil(slot - now)


def caller_of(body):
    try:
        return json.loads(body)["machine_id"]
    except (ValueError, KeyError, TypeError):
        return None


REFUSAL_TEXT = {429: b"Too Many Requests\n", 503: b"Service Unavailable\n"}


class ThrottledHandler(backend.Handler):
    refusal_headers = None

    def normal(self, path, body, step=None):
        if self.command == "POST" and path == backend.ENROL_PATH:
            refused = self.server.limiter.decide(caller_of(body))
            if refused is not None:
                status, self.refusal_headers = refused
                return status, "text/plain", REFUSAL_TEXT[status]
        return super().normal(path, body, step)

    def answer(self, status, payload, content_type=None, headers=None, **options):
        merged = dict(headers or {})
        merged.update(self.refusal_headers or {})
        super().answer(status, payload, content_type, merged, **options)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=float, required=True, help="enrolments let through per second")
    parser.add_argument("--refusal", type=int, choices=(429, 503), required=True)
    parser.add_argument("--decisions", required=True)
    parser.add_argument("--address", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca-cert", required=True)
    parser.add_argument("--ca-key", required=True)
    parser.add_argument("--otp", action="append", default=[])
    parser.add_argument("--record")
    parser.add_argument("--activate-on-enrol", action="store_true")
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    # What backend.Backend reads and this stand-in does not offer.
    args.activate_after, args.script, args.behaviour, args.delay = None, [], None, 0.0

    server = backend.Server((args.address, args.port), ThrottledHandler)
    server.backend = backend.Backend(args)
    server.limiter = Limiter(args.rate, args.refusal, args.decisions)
    backend.serve(server, args)

if __name__ == "__main__":
    main()
