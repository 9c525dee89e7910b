"""What the call tests share: the account the proxies know and a gateway registered with it, the
telephone's moves (dialling, speaking a tone and listening for its echo), the port's texts as
portd logged them, and meters for sound of 16-bit samples at 8 kHz: a tone's power, mu-law
decoding and the caller identity sent on the line."""
import array
import math
import pathlib
import socket
import subprocess
import time

SECRET = "s3cret-pw"
SCENARIOS = pathlib.Path(__file__).resolve().parent / "sipp"
TONE_HZ = 1000
RATE = 8000
BLOCK = 160  # 20 ms
ON_HOOK = 1.2  # seconds: a shorter hang-up before the next lift is a flash


def write_tone(path, seconds=3.0, amplitude=8000):
    samples = array.array("h", (int(amplitude * math.sin(2 * math.pi * TONE_HZ * n / RATE))
                                for n in range(int(seconds * RATE))))
    path.write_bytes(samples.tobytes())


def tone_power(block, hz):
    """The power of one frequency in a block of samples (Goertzel)."""
    coefficient = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + coefficient * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) * 2 / len(block)


def tone_blocks(path, hz=TONE_HZ, loud=300, share=0.6):
    """How many 20 ms blocks of a recording carry mostly a tone of that pitch, loud enough to
    hear: an RMS above `loud` with `share` of the block's energy in the tone."""
    data = path.read_bytes()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    count = 0
    for start in range(0, len(samples) - BLOCK + 1, BLOCK):
        block = samples[start:start + BLOCK]
        energy = sum(x * x for x in block)
        if energy > BLOCK * loud ** 2 and tone_power(block, hz) > share * energy:
            count += 1
    return count


def ulaw_to_linear(byte):
    """One G.711 mu-law byte as a 16-bit sample."""
    byte = ~byte & 0xFF
    magnitude = (((byte & 0x0F) << 3) + 0x84) << ((byte & 0x70) >> 4)
    return (0x84 - magnitude) if byte & 0x80 else (magnitude - 0x84)


def caller_id_text(recording):
    """What a receiver that we did not write (multimon-ng) decodes as caller identity from a
    recording of the line: 16-bit samples at 8 kHz, resampled to the 22050 Hz it reads."""
    resampled = recording.with_suffix(".22k")
    subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                    str(recording), "-t", "raw", "-r", "22050", str(resampled)], check=True)
    return subprocess.run(["multimon-ng", "-q", "-a", "CLIPFSK", "-t", "raw", str(resampled)],
                          capture_output=True, text=True, timeout=30).stdout


def registered(proxy, number="100"):
    proxy.expect(lambda line: f" REGISTER user={number} " in line, timeout=20)
    time.sleep(0.3)  # the port learns of the registration after the 200


def registered_gateway(call_proxies, call_gateways, *sipua_options, numbers=None, **options):
    """A proxy that knows account 100 (and sends `numbers` on to their peers), and a gateway
    whose agent has registered with it as 100."""
    proxy = call_proxies("p", {"100": SECRET}, numbers=numbers)
    gateway = call_gateways(proxy.address, "100", SECRET, *sipua_options, **options)
    registered(proxy)
    return proxy, gateway


def dial(gateway, number):
    gateway.board.command("phone lift")
    gateway.board.wait_event("phone tone dial")
    gateway.board.command(f"phone keys {number}#")


def calling_the_telephone(sipp_run, gateway, scenario, *options):
    """SIPp, playing `scenario` once, calls account 100 at the agent itself, not through the
    proxy."""
    return sipp_run(SCENARIOS / scenario, f"127.0.0.1:{gateway.sip_port}", "-s", "100",
                    "-m", "1", *options)


def echo_blocks(gateway, root, seconds, end="phone"):
    """The telephone (or the board's other `end`, "gsm") speaks a tone; how many 20 ms blocks of
    it come back from the far end. The telephone's recording is ROOT/heard.raw."""
    prefix = "" if end == "phone" else f"{end}_"
    tone, heard = root / f"{prefix}tone.raw", root / f"{prefix}heard.raw"
    write_tone(tone, seconds)
    gateway.board.command(f"{end} record {heard}")
    gateway.board.command(f"{end} say {tone}")
    time.sleep(seconds + 0.5)
    gateway.board.command(f"{end} record")
    return tone_blocks(heard)


def hears_the_echo(gateway, root, seconds=2.5, end="phone"):
    """The telephone (or the board's other `end`) speaks a tone and must hear it come back."""
    blocks = echo_blocks(gateway, root, seconds, end)
    assert blocks > seconds * 50 / 2, f"{blocks} blocks of tone came back"


class port_texts:
    """What portd received from the agent, as its log shows each text ("fxs 0: TEXT"); `wait`
    looks only at what came after the texts of the previous wait, and takes them in any order."""

    def __init__(self, gateway):
        self.portd = gateway.programs["portd"]
        self.seen = 0

    def wait(self, *texts, seconds=10.0):
        deadline = time.monotonic() + seconds
        while True:
            heard = [line.split("fxs 0: ", 1)[1] for line in self.portd.output().splitlines()
                     if "fxs 0: " in line][self.seen:]
            if all(text in heard for text in texts):
                self.seen += max(heard.index(text) for text in texts) + 1
                return
            assert time.monotonic() < deadline, f"portd never got {texts}: {heard}"
            time.sleep(0.05)


def send_port_text(root, text):
    """A text to the agent as the port controller would send it (one newline at its end)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as port:
        port.sendto(f"{text}\n".encode(), str(root / "tmp" / ".zelui_cli0"))
