"""What the agent's tests need of its neighbours on the device: the resolver files that the board
would provide, and the real voxd on a file device."""
import time

import pytest


@pytest.fixture(autouse=True)
def name_service(root):
    """A resolver configuration that points at loopback only (every test of a module that imports
    this fixture gets it)."""
    (root / "etc" / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    (root / "etc" / "hosts").write_text("127.0.0.1 localhost\n")


@pytest.fixture
def media_gateway(build, root, start):
    """The real voxd on a file device, serving its lines at ROOT/tmp/voxd%d."""
    (root / "in.pcm").write_bytes(bytes(16000))
    p = start([build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "voxd%d"],
              AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"))
    deadline = time.monotonic() + 10
    while not (root / "tmp" / "voxd0").exists():
        assert p.proc.poll() is None, "voxd ended"
        assert time.monotonic() < deadline, "voxd never listened"
        time.sleep(0.02)
    return p
