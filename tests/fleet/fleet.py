"""A fleet of test machines reached over SSH, and the Ansible controller that rolls out to them.

Runs inside tests/sandbox/sandbox-run (one network namespace, the stand-ins on 127.0.0.2-4).
Each machine is a mount, UTS and PID namespace of its own (machine.sh): its own root (a
copy-on-write view), /opt, /run, /tmp, /root, machine-id, host name, a recording systemctl, and
its own sshd on 127.0.1.N:22. ansible-playbook reaches them over SSH as it would real servers,
logging in as an ordinary account (LOGIN) that becomes root with sudo, as most fleets do; every
command sudo runs is recorded in the machine's /var/log/sudo.log.
Used by the fleet test (inside.py) and the fleet benchmark (bench/inside.py).
"""

import hashlib
import os
import shutil
import signal
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
PLAYBOOK_DIR = os.path.join(SOURCE_DIR, "deploy", "ansible")
HARDWARE_ADDRESS = "02:00:5e:10:20:30"  # the sandbox's eth0, the machines' default route
LOGIN = "fleetadmin"
LOGIN_ID = 1500
SUDOERS = "Defaults logfile=/var/log/sudo.log\n%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % LOGIN

SSHD_CONFIG = """HostKey /etc/orvex-fleet/host_key
PidFile none
PermitRootLogin prohibit-password
AuthorizedKeysFile /etc/orvex-fleet/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
PrintLastLog no
Subsystem sftp internal-sftp
LogLevel ERROR
MaxStartups 200
"""


def machine_identifier(machine_id, hostname):
    """The identifier the installer derives: SHA-256 over the machine-id, the default-route
    interface's hardware address with its line feed, and the host name."""
    return hashlib.sha256((machine_id + HARDWARE_ADDRESS + "\n" + hostname).encode()).hexdigest()


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


class Machine:
    def __init__(self, fleet, index):
        self.name = "m%02d" % index
        self.address = "127.0.1.%d" % index
        self.dir = os.path.join(fleet.dir, "machines", self.name)
        self.machine_id = "%032x" % (0xf1ee70000000 + index)
        self.process = None
        self.usage = None

    @property
    def identifier(self):
        return machine_identifier(self.machine_id, self.name)

    def root_pid(self):
        """PID of the machine's PID 1 (its shell), seen from the sandbox."""
        with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
            return int(f.read().split()[0])

    def path(self, path):
        """A path as the machine sees it (its own root and mounts)."""
        return "/proc/%d/root%s" % (self.root_pid(), path)

    def read(self, path, binary=False):
        try:
            with open(self.path(path), "rb") as f:
                data = f.read()
        except OSError:
            return None
        return data if binary else data.decode("utf-8", "replace")

    def exists(self, path):
        return os.path.lexists(self.path(path))

    def shell(self, script):
        """Runs a shell script as root inside the machine (its mounts, root and host name)."""
        return subprocess.run(["nsenter", "--target", str(self.root_pid()), "--mount", "--uts", "--root", "--wd",
                               "sh", "-c", script], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300)


def append_line(source, target, line, owner=(0, 0), mode=0o644):
    """target: source's text with one more line, owned and moded as given."""
    with open(source) as f:
        text = f.read()
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(text + ("" if text.endswith("\n") else "\n") + line + "\n")
    os.chown(target, *owner)
    os.chmod(target, mode)


def shadow_group():
    with open("/etc/group") as f:
        return next(int(line.split(":")[2]) for line in f if line.startswith("shadow:"))


class Fleet:
    """count machines m01..mNN; host_overrides: {machine: {host name: address}} for names that
    one machine resolves differently (to point it at another download site); sudoers_extra:
    {machine: lines} added to its sudoers entry (e.g. "Defaults requiretty"); root_password:
    {machine: crypt hash} gives its root account a password (for become_method su)."""

    def __init__(self, directory, count, host_overrides=None, sudoers_extra=None, root_password=None):
        self.dir = directory
        self.shared = os.path.join(directory, "shared")
        self.controller = os.path.join(directory, "controller")
        self.machines = [Machine(self, i) for i in range(1, count + 1)]
        self.host_overrides = host_overrides or {}
        self.sudoers_extra = sudoers_extra or {}
        self.root_password = root_password or {}

    def write_accounts(self, machine):
        """The login account, written into the machine's own layer of /etc and /home before it
        starts: key login only (no password), sudo without a password."""
        up = os.path.join(machine.dir, "up")
        # The upper layer's directories become the machine's /, /etc and /home: open to all
        # as on any machine, whatever the umask.
        for directory in ("", "etc", "etc/sudoers.d", "home"):
            os.makedirs(os.path.join(up, directory), exist_ok=True)
            os.chmod(os.path.join(up, directory), 0o755)
        shadow = shadow_group()
        append_line("/etc/passwd", os.path.join(up, "etc/passwd"),
                    "%s:x:%d:%d::/home/%s:/bin/bash" % (LOGIN, LOGIN_ID, LOGIN_ID, LOGIN))
        append_line("/etc/group", os.path.join(up, "etc/group"), "%s:x:%d:" % (LOGIN, LOGIN_ID))
        append_line("/etc/gshadow", os.path.join(up, "etc/gshadow"), "%s:!::" % LOGIN, (0, shadow), 0o640)
        with open("/etc/shadow") as f:
            entries = f.read().splitlines()
        if machine.name in self.root_password:
            entries = [("root:%s:" % self.root_password[machine.name]) + line.split(":", 2)[2]
                       if line.startswith("root:") else line for line in entries]
        target = os.path.join(up, "etc/shadow")
        with open(target, "w") as f:
            f.write("\n".join(entries + ["%s:*:19000:0:99999:7:::" % LOGIN]) + "\n")
        os.chown(target, 0, shadow)
        os.chmod(target, 0o640)
        home = os.path.join(up, "home", LOGIN)
        os.makedirs(home)
        os.chown(home, LOGIN_ID, LOGIN_ID)
        os.chmod(home, 0o755)
        sudoers = os.path.join(up, "etc/sudoers.d", LOGIN)
        with open(sudoers, "w") as f:
            f.write(self.sudoers_extra.get(machine.name, "") + SUDOERS)
        os.chmod(sudoers, 0o440)

    def start(self):
        os.makedirs(self.shared)
        os.makedirs(os.path.join(self.controller, "home"))
        for key in ("host_key", "id_ed25519"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.shared, key)],
                           check=True)
        shutil.copyfile(os.path.join(self.shared, "id_ed25519.pub"), os.path.join(self.shared, "authorized_keys"))
        os.chmod(os.path.join(self.shared, "host_key"), 0o600)
        with open(os.path.join(self.shared, "sshd_config"), "w") as f:
            f.write(SSHD_CONFIG)
        shutil.copy2(os.path.join(HERE, "systemctl"), os.path.join(self.shared, "systemctl"))
        with open(os.path.join(self.shared, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(self.controller, "known_hosts"), "w") as f:
            f.write("127.0.1.* %s\n" % host_key)
        with open("/etc/hosts") as f:
            hosts = f.read()
        for m in self.machines:
            os.makedirs(m.dir)
            self.write_accounts(m)
            with open(os.path.join(m.dir, "machine-id"), "w") as f:
                f.write(m.machine_id + "\n")
            names = dict(self.host_overrides.get(m.name, {}), **{m.name: m.address})
            with open(os.path.join(m.dir, "hosts"), "w") as f:
                f.write("".join("%s %s\n" % (address, name) for name, address in names.items()))
                f.write("".join(line for line in hosts.splitlines(True) if not set(line.split()[1:]) & set(names)))
            m.process = subprocess.Popen(
                ["unshare", "--mount", "--uts", "--pid", "--fork", "--kill-child", "--mount-proc",
                 "sh", os.path.join(HERE, "machine.sh"), m.dir, m.name, m.address, self.shared],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(m.dir, "sshd.log"), "wb"))
        self.wait_listening()

    def wait_listening(self, timeout=60):
        wanted = {m.address + ":22" for m in self.machines}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = subprocess.run(["ss", "-Hltn", "sport = :22"], capture_output=True, text=True).stdout
            listening = {line.split()[3] for line in out.splitlines() if line.strip()}
            if wanted <= listening:
                return
            for m in self.machines:
                if m.process.poll() is not None:
                    with open(os.path.join(m.dir, "sshd.log"), errors="replace") as f:
                        raise RuntimeError("machine %s ended: %s" % (m.name, f.read()[-2000:]))
            time.sleep(0.05)
        raise RuntimeError("not every machine listens on port 22")

    def stop(self):
        """Ends every machine so that its CPU time is accounted: sshd first (the sessions it
        reaps end with it), then PID 1. The machines' CPU seconds are in Machine.usage."""
        for m in self.machines:
            if m.process is None or m.process.poll() is not None:
                continue
            try:
                pid1 = m.root_pid()
                with open("/proc/%d/task/%d/children" % (pid1, pid1)) as f:
                    for child in f.read().split():
                        os.kill(int(child), signal.SIGTERM)
            except (OSError, IndexError, ValueError):
                pass
        for m in self.machines:
            if m.process is None or m.usage is not None:
                continue
            try:
                _, _, m.usage = os.wait4(m.process.pid, 0)
            except ChildProcessError:
                pass

    def write_inventory(self, groups, host_vars=None, fleet_vars=None):
        """groups: {group: [machine names]}, all children of the "orvexagent" group that the
        playbook addresses; host_vars: {name: {var: value}} (written as host_vars/NAME.yml);
        fleet_vars: {var: value} for the whole group."""
        lines = []
        for group, names in groups.items():
            lines.append("[%s]" % group)
            lines += ["%s ansible_host=%s" % (n, self.machine(n).address) for n in names]
            lines.append("")
        lines.append("[orvexagent:children]")
        lines += list(groups) + ["", "[orvexagent:vars]"]
        lines += ["%s=%s" % item for item in (fleet_vars or {}).items()] + [""]
        inventory_dir = os.path.join(self.controller, "inventory")
        shutil.rmtree(inventory_dir, ignore_errors=True)
        os.makedirs(os.path.join(inventory_dir, "host_vars"))
        with open(os.path.join(inventory_dir, "hosts.ini"), "w") as f:
            f.write("\n".join(lines))
        for name, values in (host_vars or {}).items():
            with open(os.path.join(inventory_dir, "host_vars", name + ".yml"), "w") as f:
                f.write("".join("%s: %s\n" % (k, v) for k, v in values.items()))

    def machine(self, name):
        return next(m for m in self.machines if m.name == name)

    def ansible_environment(self, forks, pipelining=True):
        config = os.path.join(self.controller, "ansible.cfg")
        with open(config, "w") as f:
            f.write("""[defaults]
inventory = {c}/inventory/hosts.ini
remote_user = {login}
private_key_file = {s}/id_ed25519
interpreter_python = /usr/bin/python3
forks = {forks}
gathering = explicit
[ssh_connection]
ssh_args = -F {c}/ssh_config -o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile={c}/known_hosts -o IdentitiesOnly=yes
control_path_dir = {c}/cp
pipelining = {pipelining}
""".format(c=self.controller, s=self.shared, forks=forks, pipelining=pipelining, login=LOGIN))
        with open(os.path.join(self.controller, "ssh_config"), "w") as f:
            f.write("StrictHostKeyChecking yes\n")
        home = os.path.join(self.controller, "home")
        return {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                "HOME": home, "ANSIBLE_HOME": os.path.join(home, ".ansible"), "ANSIBLE_CONFIG": config,
                "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0",
                "ANSIBLE_LOG_PATH": os.path.join(self.controller, "ansible.log")}

    def playbook(self, args, env=None, forks=25, playbook=os.path.join(PLAYBOOK_DIR, "site.yml"), pipelining=True,
                 timeout=None):
        """Runs ansible-playbook PLAYBOOK ARGS as a subreaper, so that the CPU time of the ssh
        connection masters (which leave it) counts as well; ends them once it is done. A run
        beyond timeout seconds is killed with all it started, and its output ends with a line
        saying so. Returns (status, output, controller CPU seconds, wall seconds)."""
        environment = self.ansible_environment(forks, pipelining)
        environment.update(env or {})
        argv = ["ansible-playbook", playbook] + list(args)
        began = time.monotonic()
        reaper = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "subreaper.py")] + argv,
                                  env=environment, cwd=self.controller, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        expired = threading.Event()

        def stop_it():
            expired.set()
            try:
                os.killpg(reaper.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        watchdog = threading.Timer(timeout, stop_it) if timeout else None
        if watchdog:
            watchdog.start()
        output = reaper.stdout.read().decode("utf-8", "replace")
        if watchdog:
            watchdog.cancel()
        if expired.is_set():
            output += "\nFLEET TEST: ansible-playbook killed after %d s\n" % timeout
        reaper.stdout.close()
        _, status, usage = os.wait4(reaper.pid, 0)
        reaper.returncode = os.waitstatus_to_exitcode(status)
        return reaper.returncode, output, cpu_seconds(usage), time.monotonic() - began

    def file_paths(self, machine):
        """Every regular file and symbolic link the machine has written (its root's changes and
        its private mounts); no FIFOs or devices. Walks without recursion and skips what a path
        cannot name, so that a tree deeper than PATH_MAX is no trouble."""
        for part in ("up", "opt", "run", "tmp", "roothome"):
            pending = [os.path.join(machine.dir, part)]
            while pending:
                try:
                    entries = list(os.scandir(pending.pop()))
                except OSError:
                    continue
                for entry in entries:
                    try:
                        if entry.is_dir(follow_symlinks=False):
                            pending.append(entry.path)
                        elif entry.is_file(follow_symlinks=False) or entry.is_symlink():
                            yield entry.path
                    except OSError:
                        pass


class CommandLineSampler:
    """Reads the arguments (/proc/*/cmdline) of every process on the machines (those in PID
    namespaces below this one) over and over while it runs: which contained the secret, and
    how many installer processes were seen at all."""

    def __init__(self, secret, interval=0.02):
        self.secret = secret.encode()
        self.interval = interval
        self.leaks, self.installers, self.samples = [], set(), 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        own = os.readlink("/proc/self/ns/pid")
        while not self.stopping.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    if os.readlink("/proc/%s/ns/pid" % pid) == own:
                        continue
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        argv = f.read()
                except OSError:
                    continue
                if self.secret in argv:
                    self.leaks.append(argv.decode("utf-8", "replace"))
                if b"orvexagent-setup\0-uninteractive" in argv:
                    self.installers.add((pid, argv.replace(b"\0", b" ").decode("utf-8", "replace").strip()))
            self.samples += 1
            time.sleep(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()
