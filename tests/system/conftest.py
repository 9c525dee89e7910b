"""Shared fixtures: a root of its own per test, the sanitizer-built programs, and a process
helper that fails the test on a sanitizer report or an unexpected exit."""
import os
import pathlib
import subprocess

import pytest

from launcher import command
from sipua_fixtures import kamailio, name_server, udp_listener  # noqa: F401  (agent fixtures)
from sipua_fixtures import fake_voxd, port  # noqa: F401  (the agent's local neighbours)
from sipua_fixtures import call_gateways, call_proxies, sipp_run  # noqa: F401  (calls)

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


@pytest.fixture
def build():
    path = pathlib.Path(os.environ.get("GATEWAY_BUILD", "build/asan")).resolve()
    assert (path / "bin").is_dir(), f"no build at {path}"
    return path


@pytest.fixture
def root(tmp_path):
    for sub in ("etc", "tmp", "home"):
        (tmp_path / sub).mkdir()
    return tmp_path


class program:
    """A started program whose output lines the test waits for."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(command(argv), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []

    def wait_for(self, predicate, limit=200):
        for _ in range(limit):
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip("\n"))
            if predicate(self.lines[-1]):
                return self.lines[-1]
        raise AssertionError("never seen; output:\n" + "\n".join(self.lines))

    def finish(self, expected_code):
        rest, _ = self.proc.communicate(timeout=30)
        self.lines += rest.splitlines()
        text = "\n".join(self.lines)
        for mark in SANITIZER_MARKS:
            assert mark not in text, text
        assert self.proc.returncode == expected_code, text
        return self.lines


@pytest.fixture
def start(root):
    started = []

    def run(argv, **extra_env):
        env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
                   ASAN_OPTIONS="handle_segv=0:allow_user_segv_handler=1:detect_leaks=1",
                   UBSAN_OPTIONS="halt_on_error=1")
        env.update(extra_env)
        p = program([str(a) for a in argv], env)
        started.append(p)
        return p

    yield run
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
