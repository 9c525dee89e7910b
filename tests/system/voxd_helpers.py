"""What the tests of voxd share: waiting for its socket, sound converted with sox and read as
16-bit samples, and a loopback RTP/RTCP socket pair with a reader of the RTP that arrives."""
import array
import socket
import subprocess
import time

from voxd_client import rtp_header


def wait_for_path(path, proc, limit=10.0):
    deadline = time.monotonic() + limit
    while not path.exists():
        assert proc.poll() is None, "voxd ended"
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)


def sox(data, source, target):
    """Converts raw audio with sox: 'al' is A-law, 'sw' signed 16-bit little-endian."""
    args = {"al": ["-t", "al"], "sw": ["-t", "raw", "-e", "signed", "-b", "16", "-L"]}
    result = subprocess.run(["sox", *args[source], "-r", "8000", "-c", "1", "-",
                             *args[target], "-"], input=data, capture_output=True, check=True)
    return result.stdout


def samples(data):
    values = array.array("h")
    values.frombytes(data[:len(data) // 2 * 2])
    return values


def udp_pair():
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", 0))
    rtp.settimeout(5)
    return rtp, rtcp


def next_rtp(sock, payload_type):
    while True:
        header, payload = rtp_header(sock.recv(2048))
        if header["payload_type"] == payload_type:
            return header, payload
