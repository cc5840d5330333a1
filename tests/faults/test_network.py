"""The installer against a failing network, for each of the backend API, the download site and
the error tracker: connection refused, a connection reset in the middle of a body, a stalled
answer, TLS with a wrong host name or an untrusted CA, 5xx answers, redirect loops and a
redirect to plain http (refused for the enrolment, the updater and the reports). Each case checks the console, the log, the exit status, the report,
the files left (an earlier updater intact, no temporary file) and that the OTP is nowhere.
Throttled answers (429, 503) are waited out and the installation completes, unless the run's
bound on such answers (their own time and their waits) is spent: then the last answer fails the
run as any refusal would, however slowly the peer sent the answers before it.

Cases that go through retry pauses or the 120 s stall limit run the divided build.

    /usr/bin/python3 -m unittest -v test_network      (in tests/faults)
"""

import re
import unittest

import faults
from faults import (ATTEMPT_LINE, CERTS_PATH, ENROL_PATH, OLD, STATE_FILE, UPDATER_PATH, UPDATER_URL,
                    UPDATER_URL_PATH, FaultChecks, backend, download_site, fault_download, fault_tracker,
                    machine_file, run, scenario, tracker)

API = "https://api.orvexagent.example"
ENROLLING = "Error enrolling the new machine: "
CHECKING = "Panic while checking for agent activation: "
SETUP = "Error setting up periodic update & beaconing: "
UNREACHABLE = "Connectivity requirements not met for these hostnames: "
DENIED = ENROLLING + "Received a not valid return code from enroll service: denied"
HOOK = "Failed to fire hook: "
THREE_ATTEMPTS = [ATTEMPT_LINE.pattern] * 3
ONE_ATTEMPT = [ATTEMPT_LINE.pattern]
UPDATER = {"body_file": faults.harness.test_updater()}
OLD_UPDATER = [machine_file(UPDATER_PATH, OLD["updater"], 0o700)]


def transport(prefix, method, url):
    """A transport failure's message: the caller's phrase, then the client's Go-style text."""
    return re.compile("^" + re.escape(prefix + method + ' "' + url + '": ') + ".+$")


def redirect(location, times=1):
    return [{"status": 307, "location": location}] * times


# (name, services, fast, machine, fatal message (None: the installation completes), standard
# error lines, what is left: "nothing" enrolled, "enrolled", "old updater" intact, "installed").
BACKEND_CASES = [
    ("backend_refused", [download_site(), tracker()], True, [], UNREACHABLE + API, [], "nothing"),
    ("backend_wrong_host", [backend(cert="wrong-host"), download_site(), tracker()], True, [],
     UNREACHABLE + API, [], "nothing"),
    ("backend_untrusted_ca", [backend(cert="untrusted"), download_site(), tracker()], True, [],
     UNREACHABLE + API, [], "nothing"),
    ("backend_probe_5xx_then_up", [backend(behaviour={"/": ["502", "500"]}), download_site(), tracker()], True,
     [], None, [], "installed"),
    ("backend_reset_in_enrolment_body",
     [backend(behaviour={ENROL_PATH: [{"status": 201, "body": "x" * 300, "truncate": True}] * 3}),
      download_site(), tracker()], True, [],
     transport(ENROLLING, "Post", API + ENROL_PATH), THREE_ATTEMPTS, "nothing"),
    ("backend_reset_in_certificate_body",
     [backend(behaviour={CERTS_PATH: [{"status": 200, "content_type": "application/json",
                                       "body": '{"certificate":"x"}', "truncate": True}] * 3}),
      download_site(), tracker()], True, [],
     transport(CHECKING, "Get", API + CERTS_PATH), THREE_ATTEMPTS, "enrolled"),
    ("backend_stalls_enrolment", [backend(behaviour={ENROL_PATH: ["stall"] * 3}), download_site(), tracker()],
     True, [], transport(ENROLLING, "Post", API + ENROL_PATH), THREE_ATTEMPTS, "nothing"),
    ("backend_redirects_to_untrusted_tls",
     [backend(behaviour={ENROL_PATH: redirect(API + ":8443" + ENROL_PATH, 3)}),
      backend(name="untrusted_api", port=8443, cert="untrusted"), download_site(), tracker()], True, [],
     transport(ENROLLING, "Post", API + ":8443" + ENROL_PATH), THREE_ATTEMPTS, "nothing"),
    ("backend_enrolment_500",
     [backend(behaviour={ENROL_PATH: [{"status": 500, "body": "  overloaded \n"}]}), download_site(), tracker()],
     False, [], ENROLLING + "Received a not valid return code from enroll service: overloaded", [], "nothing"),
    ("backend_certificate_502",
     [backend(behaviour={CERTS_PATH: [{"status": 502, "body": "busy"}]}), download_site(), tracker()],
     False, [], CHECKING + "Received a not valid return code from renew service: busy", [], "enrolled"),
    ("backend_redirect_loop", [backend(behaviour={ENROL_PATH: redirect(ENROL_PATH, 30)}), download_site(), tracker()],
     True, [], ENROLLING + 'Post "' + API + ENROL_PATH + '": stopped after 10 redirects', THREE_ATTEMPTS, "nothing"),
    # The OTP travels in the enrolment's header: never over plain http.
    ("backend_redirect_to_http",
     [backend(behaviour={ENROL_PATH: redirect("http://api.orvexagent.example" + ENROL_PATH)}),
      backend(name="plain_api", port=80, cert=None), download_site(), tracker()], False, [],
     ENROLLING + 'Post "' + API + ENROL_PATH + '": redirect to "http://api.orvexagent.example' + ENROL_PATH
     + '" refused: only https is allowed', ONE_ATTEMPT, "nothing"),
]

DOWNLOAD_ROOT = "https://download.orvexagent.example/"
UNTRUSTED_UPDATER_URL = "https://download.orvexagent.example:8443" + UPDATER_URL_PATH
DOWNLOAD_CASES = [
    ("download_refused", [backend(), tracker()], True, OLD_UPDATER, UNREACHABLE + DOWNLOAD_ROOT, [], "old updater"),
    ("download_wrong_host", [backend(), fault_download(cert="wrong-host"), tracker()], True, OLD_UPDATER,
     UNREACHABLE + DOWNLOAD_ROOT, [], "old updater"),
    ("download_untrusted_ca", [backend(), fault_download(cert="untrusted"), tracker()], True, OLD_UPDATER,
     UNREACHABLE + DOWNLOAD_ROOT, [], "old updater"),
    ("download_reset_in_body", [backend(), fault_download(updater_get=[dict(UPDATER, cut_after=50000)]), tracker()],
     False, OLD_UPDATER, transport(SETUP, "Get", UPDATER_URL), [], "old updater"),
    ("download_stalls_in_body", [backend(), fault_download(updater_get=[dict(UPDATER, stall_after=50000)]), tracker()],
     True, OLD_UPDATER, transport(SETUP, "Get", UPDATER_URL), [], "old updater"),
    ("download_redirects_to_untrusted_tls",
     [backend(), fault_download(updater_head=[{"status": 302, "headers": {"Location": UNTRUSTED_UPDATER_URL}}],
                                updater_get=[{"status": 302, "headers": {"Location": UNTRUSTED_UPDATER_URL}}]),
      fault_download(name="untrusted_download", port=8443, cert="untrusted"), tracker()], False, OLD_UPDATER,
     transport(SETUP, "Get", UNTRUSTED_UPDATER_URL), [], "old updater"),
    ("download_5xx_then_whole",
     [backend(), fault_download(updater_head=[{"status": 502}, UPDATER],
                                updater_get=[{"status": 500}] * 3 + [UPDATER]), tracker()],
     False, OLD_UPDATER, None, [], "installed"),
    ("download_500_throughout", [backend(), fault_download(updater_get=[{"status": 500}]), tracker()], False,
     OLD_UPDATER, SETUP + "not-2xx response during GET request to " + UPDATER_URL + ": 500 Internal Server Error",
     [], "old updater"),
    ("download_redirect_loop",
     [backend(), fault_download(updater_head=[{"status": 302, "headers": {"Location": UPDATER_URL_PATH}}],
                                updater_get=[{"status": 302, "headers": {"Location": UPDATER_URL_PATH}}]),
      tracker()], False, OLD_UPDATER, SETUP + 'Get "' + UPDATER_URL + '": stopped after 10 redirects', [],
     "old updater"),
    # The updater is code root runs: never fetched over plain http.
    ("download_redirect_to_http",
     [backend(), fault_download(updater_get=[{"status": 302, "headers": {
         "Location": "http://download.orvexagent.example" + UPDATER_URL_PATH}}]),
      fault_download(name="plain_download", port=80, cert=None), tracker()], False, OLD_UPDATER,
     SETUP + 'Get "' + UPDATER_URL + '": redirect to "http://download.orvexagent.example' + UPDATER_URL_PATH
     + '" refused: only https is allowed', [], "old updater"),
]

# Throttled answers: one line on standard error per wait, "<time> ERROR <client> <request>:
# <status>, retrying in <wait> (Retry-After)" or "(no Retry-After)".
def wait_line(client, method, url, status, wait, retry_after):
    return re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ERROR " + client + " "
                      + re.escape(method + ' "' + url + '": ' + status + ", retrying in ")
                      + wait + re.escape(" (%s)" % ("Retry-After" if retry_after else "no Retry-After")) + "$")


TOO_MANY = "429 Too Many Requests"
UNAVAILABLE = "503 Service Unavailable"
SECONDS = r"\d+(\.\d+)?s"
# A wait checked against the range DATE_WAIT_RANGE by the test, not by its pattern alone.
DATE_WAIT = r"(?P<date_wait>(\d+m)?\d+(\.\d+)?s)"
DATE_AHEAD = 120
# The stand-in names a date DATE_AHEAD s after its answer, in whole seconds: the installer, which
# reads it a moment later, waits up to a second less (and a little more for the moment it took),
# plus at most 5 % so that a fleet does not come back at once.
DATE_WAIT_RANGE = (DATE_AHEAD - 5, DATE_AHEAD * 1.05)
# Slowly sent throttled answers: each takes at least this long (a byte every half second) and
# asks for the least wait.
SLOW_ANSWER = {"status": 429, "headers": {"Retry-After": "0"}, "body": "wait!", "trickle": 0.5}
SLOW_ANSWER_SECONDS = 2


def in_seconds(n):
    """A wait of n seconds plus the spread of a few percent."""
    return str(n) + r"(\.\d+)?s"


def seconds_of(wait):
    """A wait as the lines write it ("1m59.5s", "2m0s", "12.3s") in seconds."""
    minutes, _, rest = wait[:-1].rpartition("m")
    return int(minutes or 0) * 60 + float(rest)


def throttled(status, retry_after=None, **answer):
    answer["status"] = status
    if retry_after is not None:
        answer["headers"] = {"Retry-After": retry_after}
    return answer


def throttle_cases():
    """(name, services, fatal message or None, standard error lines, what is left)."""
    everywhere = [
        backend(behaviour={
            "/": [throttled(429, "5")],
            ENROL_PATH: [throttled(503, retry_after_in=DATE_AHEAD), throttled(429), "normal"],
            CERTS_PATH: [throttled(429, "2")]}),
        fault_download(root=[throttled(503), {"body": "download site\n"}],
                       updater_head=[throttled(429, "1"), UPDATER], updater_get=[throttled(503), UPDATER],
                       name="cdn"),
        tracker()]
    everywhere_lines = [
        wait_line("CONNECTIVITY-CHECK", "Get", API, TOO_MANY, in_seconds(5), True),
        wait_line("CONNECTIVITY-CHECK", "Get", DOWNLOAD_ROOT, UNAVAILABLE, SECONDS, False),
        wait_line("BACKEND-CLIENT", "Post", API + ENROL_PATH, UNAVAILABLE, DATE_WAIT, True),
        wait_line("BACKEND-CLIENT", "Post", API + ENROL_PATH, TOO_MANY, SECONDS, False),
        wait_line("FILE-DOWNLOAD", "Head", UPDATER_URL, TOO_MANY, in_seconds(1), True),
        wait_line("FILE-DOWNLOAD", "Get", UPDATER_URL, UNAVAILABLE, SECONDS, False),
        wait_line("BACKEND-CLIENT", "Get", API + CERTS_PATH, TOO_MANY, in_seconds(2), True),
    ]
    # Ten minutes (the most one wait may be) leave too little of the run's bound for another:
    # the second answer is the enrolment's answer, quoted without the OTP it repeats.
    spent = [backend(behaviour={ENROL_PATH: [throttled(429, "86400", body="slow down, " + faults.OTP)] * 2}),
             download_site(), tracker()]
    # Each answer's time counts with its wait: a hundred times over in the divided build, whose
    # waits are a hundredth. More answers than the bound lets through are scripted: once the
    # script is used up the probe would pass.
    slowly = [backend(behaviour={"/": [SLOW_ANSWER] * 12}), download_site(), tracker()]
    return [
        ("throttled_everywhere", everywhere, None, everywhere_lines, "installed"),
        ("throttled_past_the_bound", spent,
         ENROLLING + "Received a not valid return code from enroll service: slow down, [redacted]",
         [wait_line("BACKEND-CLIENT", "Post", API + ENROL_PATH, TOO_MANY, re.escape("10m0s"), True)], "nothing"),
        ("throttled_slowly", slowly, UNREACHABLE + API, None, "nothing"),
    ]


THROTTLE_CASES = throttle_cases()

# The tracker fails while the installer reports a refused enrolment: (name, tracker service or
# None, the reason after "Failed to fire hook: ").
ENVELOPE_URL = "https://errors.orvexagent.example/api/42/envelope/"
TRACKER_CASES = [
    ("tracker_refused", None, 'Post "' + ENVELOPE_URL + '": dial tcp 127.0.0.4:443: connect: connection refused'),
    ("tracker_reset_in_body", fault_tracker([{"body": "x" * 100, "cut_after": 10}]),
     re.compile(re.escape('Post "' + ENVELOPE_URL + '": ') + ".+")),
    ("tracker_stalls", fault_tracker([{"stall_before": 3600}]), "no response from sentry server in 4s"),
    ("tracker_wrong_host", tracker(cert="wrong-host"), re.compile(re.escape('Post "' + ENVELOPE_URL + '": ') + ".+")),
    ("tracker_untrusted_ca", tracker(cert="untrusted"), re.compile(re.escape('Post "' + ENVELOPE_URL + '": ') + ".+")),
    ("tracker_503", fault_tracker([{"status": 503}]), "sentry server answered 503 Service Unavailable"),
    ("tracker_redirect_loop", fault_tracker([{"status": 307, "headers": {"Location": "/api/42/envelope/"}}]),
     'Post "' + ENVELOPE_URL + '": stopped after 10 redirects'),
    # A report tells about the machine: never sent over plain http.
    ("tracker_redirect_to_http",
     fault_tracker([{"status": 307, "headers": {"Location": "http://errors.orvexagent.example/api/42/envelope/"}}]),
     'Post "' + ENVELOPE_URL + '": redirect to "http://errors.orvexagent.example/api/42/envelope/" refused: '
     'only https is allowed'),
]


def scenarios():
    specs = []
    for name, services, fast, machine, _, _, _ in BACKEND_CASES + DOWNLOAD_CASES:
        specs.append(scenario(name, [faults.run()], fast=fast, services=services, machine=machine))
    for name, services, _, _, _ in THROTTLE_CASES:
        specs.append(scenario(name, [faults.run()], fast=True, services=services))
    for name, service, _ in TRACKER_CASES:
        services = [backend(otps=[]), download_site()] + ([service] if service else [])
        if name == "tracker_redirect_to_http":
            services.append(tracker(name="plain_tracker", port=80, cert=None))
        specs.append(scenario(name, [faults.run()], services=services))
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class NetworkFaultTest(FaultChecks):
    def check_cases(self, cases):
        for name, _, _, _, message, stderr, left in cases:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                if message is None:
                    self.assertEqual(run.status, 0, outcome.diagnostics())
                    self.assertEqual(run.stderr, "")
                    self.assertEqual(run.messages[-1], "First update result: updater ran\n")
                else:
                    self.assert_fatal_end(outcome, 0, message, stderr)
                self.check_left(run, left)
                for other in ("untrusted_api", "untrusted_download"):
                    self.assertEqual(run.requests.get(other, []), [], "no request passes a failed handshake")
                self.assert_every_run_clean(outcome)

    def test_backend_faults(self):
        self.check_cases(BACKEND_CASES)

    def test_download_site_faults(self):
        self.check_cases(DOWNLOAD_CASES)

    def test_throttled_answers_are_waited_out_within_the_bound(self):
        for name, _, message, stderr, left in THROTTLE_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                if stderr is None:  # as many wait lines as the answers' time let through
                    waits = len(run.stderr.splitlines())
                    stderr = [wait_line("CONNECTIVITY-CHECK", "Get", API, TOO_MANY, in_seconds(1), True)] * waits
                if message is None:
                    self.assertEqual(run.status, 0, outcome.diagnostics())
                    self.assertEqual(run.messages[-1], "First update result: updater ran\n")
                    lines = run.stderr.splitlines()
                    self.assertEqual(len(lines), len(stderr), run.stderr)
                    for line, pattern in zip(lines, stderr):
                        self.assertRegex(line, pattern)
                        date_wait = pattern.search(line).groupdict().get("date_wait")
                        if date_wait is not None:
                            low, high = DATE_WAIT_RANGE
                            self.assertTrue(low <= seconds_of(date_wait) <= high, line)
                else:
                    self.assert_fatal_end(outcome, 0, message, stderr)
                self.assertEqual([m for m in run.messages if "retrying" in m], [], "wait lines stay out of the log")
                self.check_left(run, left)
                self.assert_every_run_clean(outcome)
        # Each throttled request was asked again, and no more often than its answers required.
        run = self.outcome("throttled_everywhere").runs[0]
        paths = [r["path"] for r in run.requests["backend"]]
        self.assertEqual((paths.count("/"), paths.count(ENROL_PATH), paths.count(CERTS_PATH)), (2, 3, 2))
        methods = [r["method"] for r in run.requests["cdn"] if r["path"] == UPDATER_URL_PATH]
        self.assertEqual(methods, ["HEAD", "HEAD", "GET", "GET"])
        self.assertEqual(len(self.outcome("throttled_past_the_bound").runs[0].requests["backend"]), 3)
        # Slow answers spend the bound however little they ask to wait: each costs 200 s of it
        # or more, so at most 4 are waited out, and the probe's four attempts get the answers
        # that find no room.
        run = self.outcome("throttled_slowly").runs[0]
        waits = len(run.stderr.splitlines())
        self.assertIn(waits, range(1, 900 // (SLOW_ANSWER_SECONDS * 100) + 1), run.stderr)
        self.assertEqual(len(run.requests["backend"]), waits + 4)

    def test_tracker_faults_cost_only_the_report(self):
        for name, _, reason in TRACKER_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                if not isinstance(reason, re.Pattern):
                    reason = re.compile(re.escape(reason))
                self.assert_fatal_end(outcome, 0, DENIED, [re.compile("^" + re.escape(HOOK) + reason.pattern + "$")],
                                      report=False)
                self.assertFalse(run.exists(STATE_FILE))
                self.assert_every_run_clean(outcome)


if __name__ == "__main__":
    unittest.main()
