"""Assertions shared by the end-to-end scenarios: what every installer run must look like."""

import datetime
import json
import unittest

import harness
from harness import (CONNECTIVITY_LINE, ENTER_PROMPT, LOG_FILE, SANDBOX_HOSTNAME, VERSION)

RECORD_KEYS = ["agent_module", "agent_state", "agent_version", "execution_start", "execution_uuid",
               "level", "msg", "time"]
EMPTY_STATE = {"MachineID": "", "Enabled": False, "Name": "", "UpdateChannel": ""}
BASE_TAGS = {"environment", "agent_version", "execution_uuid", "os"}


def new_state(enabled=False):
    return {"MachineID": harness.expected_machine_id(), "Enabled": enabled, "Name": SANDBOX_HOSTNAME,
            "UpdateChannel": "quality"}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class ScenarioChecks(unittest.TestCase):
    """Test cases whose scenarios ran in setUpModule; OUTCOMES is filled by the module."""

    OUTCOMES = {}

    def outcome(self, name):
        result = self.OUTCOMES.get(name)
        if result is None:
            if name in harness.LEFT_OUT:
                self.skipTest("scenario %s not selected" % name)
            self.fail("scenario %s has no outcome: it never ran" % name)
        if isinstance(result, Exception):
            self.fail("scenario %s could not run: %s" % (name, result))
        if result.setup_error:
            self.fail(result.diagnostics())
        return result

    def new_log_text(self, outcome, index):
        """The part of the log file written by run `index`."""
        current = (outcome.runs[index].file(LOG_FILE) or b"").decode()
        before = (outcome.runs[index - 1].file(LOG_FILE) or b"").decode() if index > 0 else ""
        self.assertTrue(current.startswith(before), "the log file was rewritten, not appended to")
        return current[len(before):]

    def assert_records(self, outcome, index, messages, states):
        """The run wrote exactly these records (messages in order, each carrying the given
        state), each one well formed and the same on standard output and in the log file."""
        run = outcome.runs[index]
        diagnostics = outcome.diagnostics()
        records = run.records
        self.assertEqual([r["msg"] for r in records], messages, diagnostics)
        uuids = {r["execution_uuid"] for r in records}
        starts = {r["execution_start"] for r in records}
        self.assertEqual(len(uuids), 1, "one run, one execution UUID")
        self.assertEqual(len(starts), 1)
        for record, state in zip(records, states):
            self.assertEqual(list(record), RECORD_KEYS, record)
            self.assertEqual(record["agent_module"], "orvexagent-core")
            self.assertEqual(record["agent_version"], VERSION)
            self.assertEqual(record["agent_state"], state, record["msg"])
            self.assertEqual(list(record["agent_state"]), list(EMPTY_STATE))
            self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertRegex(record["execution_start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertRegex(record["execution_uuid"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        log_lines = self.new_log_text(outcome, index).splitlines()
        self.assertEqual([json.loads(line) for line in log_lines], records,
                         "every record goes to the log file and to standard output")
        return records

    def assert_console(self, outcome, index, before_records, interactive):
        """Standard output is the console texts given, then the run's records exactly as in the
        log file, then the Enter prompt when interactive."""
        run = outcome.runs[index]
        expected = before_records + self.new_log_text(outcome, index) + (ENTER_PROMPT if interactive else "")
        self.assertEqual(run.stdout, expected, outcome.diagnostics())

    def assert_fatal(self, outcome, index, message, interactive, before_records=CONNECTIVITY_LINE,
                     state=None, tags=None, report=True):
        """A fatal end: status 1, the record as the run's last (level error), the console, and
        exactly one report of it that the tracker received and the SDK parser reads."""
        run = outcome.runs[index]
        diagnostics = outcome.diagnostics()
        self.assertEqual(run.status, 1, diagnostics)
        records = run.records
        self.assertTrue(records, diagnostics)
        last = records[-1]
        self.assertEqual(last["msg"], message, diagnostics)
        self.assertEqual(last["level"], "error")
        if state is not None:
            self.assertEqual(last["agent_state"], state)
        self.assertEqual([r["level"] for r in records[:-1]], ["info"] * (len(records) - 1))
        self.assert_console(outcome, index, before_records, interactive)
        if report:
            self.assert_one_report(outcome, index, last, tags or {})

    def assert_one_report(self, outcome, index, record, tags):
        """Exactly one report arrived during run `index`, and it is the record: message, level
        "error", the record's time, its fields as extra data and the start-up tags."""
        run = outcome.runs[index]
        earlier = len(outcome.runs[index - 1].raw_envelopes) if index > 0 else 0
        new = run.envelopes()[earlier:]
        self.assertEqual(len(new), 1, outcome.diagnostics())
        envelope = new[0]
        self.assertIsNone(envelope.framing_error, envelope.raw)
        self.assertEqual(envelope.request.get("path"), "/api/42/envelope/")
        auth = envelope.header("X-Sentry-Auth") or ""
        self.assertTrue(auth.startswith("Sentry "), auth)
        self.assertIn("sentry_version=7", auth)
        self.assertIn("sentry_key=5c1d0e4b7a2f4e8c9b3a6d1f0e2c4b7a", auth)
        event = envelope.event
        self.assertIsNotNone(event, "the envelope carries an event item")
        message = event.get("message")
        if not isinstance(message, str):  # the protocol also allows it under "logentry"
            logentry = event.get("logentry") or {}
            message = logentry.get("formatted") or logentry.get("message")
        self.assertEqual(message, record["msg"])
        self.assertEqual(event.get("level"), "error")
        self.assertEqual(self.seconds(event.get("timestamp")), self.seconds(record["time"]))
        expected_tags = {"environment": "QUALITY", "agent_version": VERSION,
                         "execution_uuid": record["execution_uuid"], "os": "linux"}
        expected_tags.update(tags)
        event_tags = event.get("tags") or {}
        if isinstance(event_tags, list):
            event_tags = dict(event_tags)
        self.assertEqual({k: event_tags.get(k) for k in expected_tags}, expected_tags)
        for absent in {"vantiro_id", "machine_id"} - set(tags):
            self.assertNotIn(absent, event_tags)
        extra = event.get("extra") or {}
        for key in ("agent_module", "agent_version", "execution_start", "execution_uuid"):
            self.assertEqual(extra.get(key), record[key], key)
        state = extra.get("agent_state")
        if isinstance(state, str):
            state = json.loads(state)
        self.assertEqual(state, record["agent_state"])
        return event

    @staticmethod
    def seconds(value):
        """A report or record time as whole seconds since the epoch."""
        if isinstance(value, (int, float)):
            return int(value)
        text = value.replace("Z", "+00:00")
        return int(datetime.datetime.fromisoformat(text).timestamp())

    def assert_no_reports(self, outcome, index):
        self.assertEqual(outcome.runs[index].raw_envelopes, [], outcome.diagnostics())

    def assert_secret_nowhere(self, outcome, secret):
        """The OTP is in no console output, no file of the machine and no report."""
        needle = secret.encode()
        for i, run in enumerate(outcome.runs):
            self.assertNotIn(secret, run.stdout, "stdout of run %d" % i)
            self.assertNotIn(secret, run.stderr, "stderr of run %d" % i)
            for path, entry in run.tree.items():
                if entry["type"] == "file":
                    self.assertNotIn(needle, run.file(path), path)
            for raw in run.raw_envelopes:
                self.assertNotIn(needle, raw)

    def enrolments(self, run):
        return [r for r in run.backend_requests if r["method"] == "POST" and r["path"] == "/agent/agent/"]

    @staticmethod
    def header(request, name):
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None
