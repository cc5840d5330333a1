"""Loads the role's action plugins for the tests, without an Ansible run."""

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


def setup_action():
    return load("orvexagent_setup_action", "action_plugins/orvexagent_setup.py")


def release_action():
    return load("orvexagent_setup_release_action", "action_plugins/orvexagent_setup_release.py")


def sandbox_skip_reason():
    """Why the tests that need a private machine cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root: runs in private namespaces (tests/sandbox/sandbox-run)"
    if importlib.util.find_spec("ansible") is None:
        return "needs Debian's ansible-core for /usr/bin/python3"
    return None
