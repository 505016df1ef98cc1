#!/usr/bin/env python3
"""Reads a capture written here, datagram by datagram, through tshark with the udpchat Lua
dissector loaded, and compares the fields tshark prints with what each datagram holds.

No packet is sent: the capture is built byte by byte (raw IPv4 link type, loopback addresses).
Expected texts are decoded from Windows-1251 by iconv, so the dissector's own table is checked
against an independent decoder.

usage: check_dissector.py PATH/TO/udpchat.lua
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
NOBODY = 65534
LABEL = bytes.fromhex("20ECEEE920E0E4F0E5F13D")
PORT = 7000
NOTE = str(0x00400000)  # Wireshark's PI_NOTE, as tshark prints _ws.expert.severity
NOT_OURS = "Payload does not have the udpchat layout"
FIELDS = ["udpchat.text", "udpchat.label", "udpchat.address", "udpchat.terminator",
          "udpchat.raw", "_ws.expert.severity", "_ws.expert.message"]


def iconv_cp1251(data):
    return subprocess.run(["iconv", "-f", "WINDOWS-1251", "-t", "UTF-8"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout.decode("utf-8")


def ours(name, text, address, shown_text=None):
    """A datagram as udpchat composes it; shown_text overrides iconv where iconv has no answer."""
    payload = text + LABEL + address + b"\0"
    expected = [shown_text if shown_text is not None else iconv_cp1251(text),
                iconv_cp1251(LABEL), address.decode("ascii"), "0x00", "", "", ""]
    return name, payload, PORT, expected


def foreign(name, payload, raw):
    """A payload on port 7000 without the udpchat layout: raw text and a note."""
    return name, payload, PORT, ["", "", "", "", iconv_cp1251(raw), NOTE, NOT_OURS]


# Every byte the code page defines from 0x20 up (0x98 is unassigned and has a row of its own);
# control bytes are left out because tshark shows them escaped.
EVERY_PRINTABLE = bytes(range(0x20, 0x7F)) + bytes(b for b in range(0x80, 0x100) if b != 0x98)


def make_cases():
    """One row per datagram in the capture: name, payload, UDP port, the fields tshark prints."""
    HI = b"hi" + LABEL
    CYRILLIC = "только текст".encode("cp1251")
    return [
        ours("latin message", b"Edit1", b"192.168.1.10"),
        ours("cyrillic message", "Привет, мир! Ёжик в тумане №5".encode("cp1251"), b"10.0.0.7"),
        ours("empty message", b"", b"192.0.2.10"),
        ours("every printable byte of the code page", EVERY_PRINTABLE, b"203.0.113.9"),
        ours("unassigned byte 0x98", b"a\x98b", b"10.1.2.3", shown_text="a\ufffdb"),
        ours("sender without an address yet", b"hi", b""),
        ours("empty message and no address", b"", b""),
        ours("longest address", b"x", b"255.255.255.255"),
        ours("text holding the label", b"x" + LABEL + b"y", b"198.51.100.1"),
        foreign("no zero byte", b"plain text", b"plain text"),
        foreign("bytes after the zero byte", HI + b"1.2.3.4\0tail", HI + b"1.2.3.4"),
        foreign("zero byte first", b"\0abc\0", b""),
        foreign("no label", CYRILLIC + b"\0", CYRILLIC),
        foreign("address out of range", HI + b"999.1.1.1\0", HI + b"999.1.1.1"),
        foreign("address with a leading zero", HI + b"10.0.0.01\0", HI + b"10.0.0.01"),
        foreign("garbage after the label", HI + b"abc\0", HI + b"abc"),
        # The dissector is bound to port 7000 only: our layout elsewhere is left to Wireshark.
        ("other port", b"hi" + LABEL + b"10.0.0.7\0", 40000, [""] * len(FIELDS)),
    ]


def ipv4_checksum(header):
    total = sum(struct.unpack("!10H", header))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def ip_udp_packet(payload, port):
    udp = struct.pack("!HHHH", port, port, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0x4000, 64, 17, 0,
                         bytes([127, 0, 0, 2]), bytes([127, 0, 0, 1]))
    header = header[:10] + struct.pack("!H", ipv4_checksum(header)) + header[12:]
    return header + udp


def write_pcap(path, packets):
    linktype_raw_ip = 101
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype_raw_ip))
        for seconds, packet in enumerate(packets, start=1):
            out.write(struct.pack("<IIII", seconds, 0, len(packet), len(packet)))
            out.write(packet)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    script = os.path.abspath(sys.argv[1])
    for tool, package in (("tshark", "tshark"), ("iconv", "libc-bin")):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} not installed (package {package})")
            return SKIP

    cases = make_cases()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        capture = os.path.join(scratch, "udpchat.pcap")
        write_pcap(capture, [ip_udp_packet(payload, port) for _, payload, port, _ in cases])
        # A home of its own keeps the user's profile and personal plugins (perhaps another copy
        # of this dissector) out of the run.
        home = os.path.join(scratch, "home")
        os.mkdir(home)
        shutil.copy(script, scratch)
        command = ["tshark", "-n", "-X", f"lua_script:{os.path.join(scratch, os.path.basename(script))}",
                   "-r", capture, "-T", "json"]
        for field in FIELDS:
            command += ["-e", field]
        # As root, tshark 4.4 loads no Lua script at all: it runs as nobody then, as a user would.
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                print("SKIP: running as root, and setpriv (package util-linux) is not installed")
                return SKIP
            os.chown(home, NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       "--"] + command
        env = dict(os.environ, HOME=home, WIRESHARK_CONFIG_DIR=os.path.join(home, "ws"))
        result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    failures = []
    # tshark reports a script that fails to load on stderr and then carries on without it.
    stderr = [line for line in result.stderr.decode("utf-8", "replace").splitlines()
              if not line.startswith("Running as user")]
    if result.returncode != 0 or stderr:
        failures.append(f"tshark exit {result.returncode}, stderr:\n  " + "\n  ".join(stderr))
    # JSON rather than tshark's field columns: its strings are escaped by JSON's rules alone,
    # where the columns' escaping of backslashes and tabs changed from one tshark to the next.
    try:
        frames = json.loads(result.stdout.decode("utf-8") or "[]")
    except ValueError as error:
        frames = []
        failures.append(f"tshark's output is not JSON ({error})")
    if len(frames) != len(cases):
        failures.append(f"tshark printed {len(frames)} frames for {len(cases)}")
    for (name, _, _, expected), frame in zip(cases, frames):
        layers = frame["_source"]["layers"]
        # A Lua error inside the dissector shows up as one more expert item, so it fails here.
        got = [",".join(layers.get(field, [])) for field in FIELDS]
        if got != expected:
            failures.append(f"{name}:\n  want {expected}\n  got  {got}")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: every datagram dissected as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
