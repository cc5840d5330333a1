"""Loads the role's Python code (module utilities, module, filter, action plugin) for the tests
without an Ansible run: the module utilities are registered under the names the module imports."""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
ROLE_DIR = os.path.join(SOURCE_DIR, "deploy", "ansible", "roles", "orvexagent_setup")
SANDBOX_RUN = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
PYTHON = "/usr/bin/python3"


def load(name, relative_path):
    if name in sys.modules:
        return sys.modules[name]
    source = importlib.util.spec_from_file_location(name, os.path.join(ROLE_DIR, relative_path))
    module = importlib.util.module_from_spec(source)
    sys.modules[name] = module
    source.loader.exec_module(module)
    return module


def state_utils():
    return load("ansible.module_utils.orvexagent_state", "module_utils/orvexagent_state.py")


def identity_utils():
    return load("ansible.module_utils.orvexagent_identity", "module_utils/orvexagent_identity.py")


def setup_module():
    state_utils()
    identity_utils()
    return load("orvexagent_setup_module", "library/orvexagent_setup.py")


def report_filter():
    return load("orvexagent_setup_report", "filter_plugins/orvexagent_setup_report.py")


def release_action():
    return load("orvexagent_setup_release_action", "action_plugins/orvexagent_setup_release.py")


def installer():
    """The installer whose behaviour the role mirrors: ORVEX_SETUP (set by ctest: this build's),
    ORVEX_RELEASE_SETUP, else the one in build/ or dist/ of this checkout."""
    for path in (os.environ.get("ORVEX_SETUP"), os.environ.get("ORVEX_RELEASE_SETUP"),
                 os.path.join(SOURCE_DIR, "build", "orvexagent-setup"),
                 os.path.join(SOURCE_DIR, "dist", "orvexagent-setup")):
        if path and os.access(path, os.X_OK):
            return os.path.abspath(path)
    return None


def sandbox_skip_reason():
    """Why the tests that need a private machine cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root: runs in private namespaces (tests/sandbox/sandbox-run)"
    if importlib.util.find_spec("ansible") is None:
        return "needs Debian's ansible-core for /usr/bin/python3 (the module runs on its module_utils)"
    return None
