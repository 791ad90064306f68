#!/usr/bin/env python3
"""Floods one kvr-sim on loopback the way a hostile LAN peer would and reports what it cost the
simulator (peak resident memory, CPU) and whether a genuine link request was still answered.

  bench/sim_flood/flood.py [--sim build/release/apps/kvr-sim/kvr-sim] [--address 127.0.13.40]
                           [--scenario huge|largest|trickle|all]

huge     300 transfers, each announced by a header as 0xFFFFFFFF bytes, 2 MiB sent, left open
largest  the same with 8 MiB announced (the largest file the flash takes), so every byte is
         a candidate for the buffers
trickle  the simulator limited to 1024 descriptors; 1,082 connections each trickling a file
         header one byte a second

Every wait is bounded; the simulator and every socket are closed at the end. Only loopback.
"""

import argparse
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MAGIC = bytes([0x5A, 0x35, 0x77, 0xA5])
LINK = MAGIC + bytes([0x21, 0, 0])
PORT = 13577


def header(announced):
    frame = bytearray(60)
    frame[0:4] = MAGIC
    frame[4] = 0x5F
    frame[5:9] = announced.to_bytes(4, "big")
    path = b"/local/flood.cfg"
    frame[16] = len(path)
    frame[17:17 + len(path)] = path
    return bytes(frame)


class Sim:
    def __init__(self, binary, address, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="kvr-sim-flood-")
        self.address = address

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen(
            [binary, "--address", address, "--flash-dir", self.dir + "/flash", "--idle-ms", "60000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limit)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.link(0.2) is not None:
                break
            time.sleep(0.05)
        else:
            self.stop()
            sys.exit("kvr-sim did not start")
        self.baseline_rss_kib = self.status("VmRSS")
        self.cpu_start = self.cpu()

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def link(self, timeout):
        """Seconds a link request took to be answered in full, or None."""
        start = time.monotonic()
        try:
            with socket.create_connection((self.address, PORT), timeout=timeout) as s:
                s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
                s.sendall(LINK)
                got = b""
                while len(got) < 196:
                    chunk = s.recv(4096)
                    if not chunk:
                        return None
                    got += chunk
                    s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
        except OSError:
            return None
        return time.monotonic() - start

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def probe_links(sim, seconds, results):
    """Genuine link requests every 0.5 s for `seconds`, each with a 3 s time-out."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        results.append(sim.link(3.0))
        time.sleep(0.5)


def transfers(sim, announced, count=300, each=2 << 20):
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    payload = bytes([0xA5]) * each
    links = []
    start = time.monotonic()
    for i in range(count):
        if i % 30 == 29:
            links.append(sim.link(3.0))  # a genuine request in the middle of the flood
        try:
            with socket.create_connection((sim.address, PORT), timeout=2) as h:
                h.sendall(header(announced))
            time.sleep(0.002)  # the header is taken before the transfer speaks
            t = socket.create_connection((sim.address, PORT), timeout=2)
        except OSError:
            continue
        t.setblocking(False)
        socks.append(t)
        pending[t] = memoryview(payload)
        sel.register(t, selectors.EVENT_WRITE)
        # Push what the sockets take, without waiting for any one of them.
        for key, _ in sel.select(timeout=0):
            push(sel, key.fileobj, pending)
    deadline = time.monotonic() + 20
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            push(sel, key.fileobj, pending)
    sent_s = time.monotonic() - start
    probe_links(sim, 3, links)  # the flood stays open meanwhile
    for s in socks:
        s.close()
    return {"connections": len(socks), "unsent_at_end": len(pending), "flood_s": sent_s,
            "links": links}


def push(sel, sock, pending):
    view = pending.get(sock)
    if view is None:
        return
    try:
        n = sock.send(view[:262144])
        view = view[n:]
    except BlockingIOError:
        return
    except OSError:  # the simulator closed it: refused or dropped
        view = view[:0]
    if len(view) == 0:
        del pending[sock]
        sel.unregister(sock)
    else:
        pending[sock] = view


def trickle(sim, count=1082, seconds=10):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((sim.address, PORT))
        except BlockingIOError:
            pass
        socks.append(s)
    frame = header(1024)
    start = time.monotonic()
    cpu0 = sim.cpu()
    links = []
    sent = 0
    while time.monotonic() - start < seconds:
        for s in socks:
            try:
                s.send(frame[sent % len(frame):sent % len(frame) + 1])
            except OSError:
                pass
        sent += 1
        t = time.monotonic()
        links.append(sim.link(3.0))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t)))
    cpu = (sim.cpu() - cpu0) / (time.monotonic() - start)
    for s in socks:
        s.close()
    return {"connections": count, "cpu_share": cpu, "links": links}


def report(name, sim, result):
    links = result.pop("links")
    answered = [x for x in links if x is not None]
    cpu_share = result.pop("cpu_share", None)
    print(f"{name}: {result}")
    print(f"  rss baseline {sim.baseline_rss_kib / 1024:.1f} MiB, peak {sim.status('VmHWM') / 1024:.1f} MiB")
    if cpu_share is not None:
        print(f"  cpu during the flood {100 * cpu_share:.1f} % of one core")
    print(f"  cpu total {sim.cpu() - sim.cpu_start:.2f} s")
    if answered:
        print(f"  genuine links answered {len(answered)}/{len(links)}, "
              f"slowest {1000 * max(answered):.0f} ms, median {1000 * sorted(answered)[len(answered) // 2]:.0f} ms")
    else:
        print(f"  genuine links answered 0/{len(links)}")


def main():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", default=os.path.join(top, "build/release/apps/kvr-sim/kvr-sim"))
    parser.add_argument("--address", default="127.0.13.40")
    parser.add_argument("--scenario", default="all", choices=["huge", "largest", "trickle", "all"])
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    for name in ["huge", "largest", "trickle"]:
        if args.scenario not in (name, "all"):
            continue
        sim = Sim(args.sim, args.address, nofile=1024 if name == "trickle" else None)
        try:
            if name == "huge":
                result = transfers(sim, 0xFFFFFFFF)
            elif name == "largest":
                result = transfers(sim, 8388608)
            else:
                result = trickle(sim)
            report(name, sim, result)
        finally:
            sim.stop()


if __name__ == "__main__":
    main()
