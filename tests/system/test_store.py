"""The operator's syscfg tool on a store of its own root."""

import os
import stat
import subprocess
from pathlib import Path

import pytest

SYSCFG = Path(os.environ.get("GATEWAY_BUILD", "build/asan")) / "bin" / "syscfg"


@pytest.fixture
def root(tmp_path):
    (tmp_path / "etc").mkdir()
    (tmp_path / "tmp").mkdir()
    return tmp_path


def syscfg(root, *args):
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    return subprocess.run([str(SYSCFG), *args], env=env, capture_output=True, text=True,
                          timeout=30)


def test_get_set_unset_and_usage(root):
    assert syscfg(root, "set", "SIP_PROXY", "").returncode == 0
    got = syscfg(root, "get", "SIP_PROXY")
    assert (got.returncode, got.stdout) == (0, "\n")

    assert syscfg(root, "unset", "SIP_PROXY").returncode == 0
    absent = syscfg(root, "get", "SIP_PROXY")
    assert absent.returncode != 0 and absent.stdout == ""

    for bad in [(), ("get",), ("set", "ONLY_KEY"), ("list", "extra"), ("frobnicate",)]:
        result = syscfg(root, *bad)
        assert result.returncode == 2, bad
        assert result.stderr.startswith("usage: syscfg"), bad

    refused = syscfg(root, "set", "BAD KEY", "1")
    assert refused.returncode == 1 and "BAD KEY" in refused.stderr


@pytest.mark.parametrize("present, args, missing", [
    ((), ("set", "LANG", "en"), "tmp"),
    (("etc",), ("unset", "LANG"), "tmp"),
    (("tmp",), ("save",), "etc"),
])
def test_a_missing_folder_is_named(tmp_path, present, args, missing):
    for sub in present:
        (tmp_path / sub).mkdir()
    result = syscfg(tmp_path, *args)
    assert result.returncode == 1
    what = " ".join(args[:2])
    assert result.stderr == f"syscfg: {what}: the folder {tmp_path / missing} is missing\n"


def test_list_masks_secrets_keeps_one_key_per_line_and_save_keeps_them(root):
    values = {"ADMIN_PASSWORD": "hunter2", "SIP_CONTACT1_PWD": "pw", "SIM_PIN": "1234",
              "WEB_KEY": "k", "LANG": "en", "@eth0_ip": "10.0.0.2",
              "N2C_MAP_MULTIPLIER": "13", "AVS_KEY_TABLE": "0011", "POUND_KEY_AS_DIGIT": "1",
              "STAR_CMD_HOLD_KEY": "*7", "NOTE": "a\nFORGED=1\\"}
    for key, value in values.items():
        assert syscfg(root, "set", key, value).returncode == 0

    listed = syscfg(root, "list")
    assert listed.returncode == 0
    assert listed.stdout.splitlines() == [
        "@eth0_ip=10.0.0.2", "ADMIN_PASSWORD=********", "AVS_KEY_TABLE=********", "LANG=en",
        "N2C_MAP_MULTIPLIER=********", "NOTE=a\\nFORGED=1\\\\", "POUND_KEY_AS_DIGIT=1",
        "SIM_PIN=********", "SIP_CONTACT1_PWD=********", "STAR_CMD_HOLD_KEY=*7",
        "WEB_KEY=********"]
    assert "hunter2" not in listed.stdout + listed.stderr

    assert syscfg(root, "save").returncode == 0
    saved = root / "etc" / "syscfg"
    assert stat.S_IMODE(saved.stat().st_mode) == 0o600
    assert "ADMIN_PASSWORD=hunter2\n" in saved.read_text()
    assert "@eth0_ip" not in saved.read_text()


def test_two_writers_at_once_lose_nothing(root):
    script = 'for i in $(seq 1 40); do "$0" set "$1$i" "$i" || exit 1; done'
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    writers = [subprocess.Popen(["sh", "-c", script, str(SYSCFG), prefix], env=env)
               for prefix in ("A", "B")]
    assert [w.wait(timeout=120) for w in writers] == [0, 0]

    lines = syscfg(root, "list").stdout.splitlines()
    expected = sorted(f"{p}{i}={i}" for p in "AB" for i in range(1, 41))
    assert sorted(lines) == expected

