"""How the tests start the programs of the build under test (GATEWAY_BUILD): as they are, or
through GATEWAY_LAUNCHER, a command such as an emulator that runs another processor's build
("qemu-arm -L /usr/arm-linux-gnueabihf"). The simulated board belongs to no device: for a build
without one, GATEWAY_BOARD names a board of the workstation's own."""
import os
import pathlib
import shlex

BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD", "build/asan")).resolve()
LAUNCHER = shlex.split(os.environ.get("GATEWAY_LAUNCHER", ""))
BOARD = os.environ.get("GATEWAY_BOARD")


def command(argv):
    """argv, with its program started the way the build under test needs; other programs (the
    peers, the tools) are left as they are."""
    argv = [str(a) for a in argv]
    program = pathlib.Path(argv[0]).absolute()
    if BUILD not in program.parents:
        return argv
    if program.name == "board":
        return [BOARD, *argv[1:]] if BOARD else argv
    return [*LAUNCHER, *argv]
