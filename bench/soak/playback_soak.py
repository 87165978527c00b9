#!/usr/bin/env python3
"""Playback soak: orvantix-host plays long streamed sessions on a JACK dummy server while clients drive it.

Not part of the test run: it takes (phases x sizes x seconds), 25 minutes with the defaults. For each session size it
runs three phases of the same length and prints one row each:
  jack     the JACK server alone (no orvantix-host): the floor of xruns the machine gives;
  trivial  the JACK server with jack_simple_client (a client that only plays a sine): the floor of the cycles a
           client that does next to nothing is not finished in, which is the machine's wake-up latency, not work;
  quiet    orvantix-host playing the looping session, with only a monitor that pings every 10 ms;
  clients  the same, with seven clients sending status, set_mixer, set_param, patch_session and ping as fast as the
           replies come, beside the monitor.
Columns: cycles the JACK server itself woke late for (the machine's share), cycles JACK blames on orvantix-host
("client = orvantix-host was not finished"; in the trivial phase, on jack_simple_client), the callback's duration (max and
p99.9 over the phase's blocks, from the status "callbackTiming" counts), blocks late for their period, stream
underruns during the phase, cpuPercent (p50 and max of status_lite every 250 ms), monitor ping p50/p99/max, and
replies lost (requests that got no reply, or a failure, over all clients).

    python3 bench/soak/playback_soak.py [--build build] [--sizes 16,63] [--seconds 300] [--period 128]

With --live-workers (for example 0,auto) the phases that run orvantix-host run once for each value in turn, the
whole list --rounds times, alternating: 0 keeps every block on the audio thread, auto lets the program start its
live workers (one per core but one), a number starts that many (ORVANTIX_LIVE_WORKERS). Each row then also names the
workers, the callback's median (the upper edge of its histogram bucket), the blocks of the phase, the share of them
over the period, and the load average (1 minute) at the phase's end.

Needs jackd, jack_lsp and sox (scripts/install-deps.sh installs them) and a built orvantix-host.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Connection:
    """One control connection: request lines with request ids, replies matched by id."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.next_id = 1

    def request(self, obj, timeout=30.0):
        obj = dict(obj)
        obj["requestId"] = self.next_id
        self.next_id += 1
        self.sock.sendall((json.dumps(obj, separators=(",", ":")) + "\n").encode())
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                reply = json.loads(line)
                if reply.get("requestId") == obj["requestId"]:
                    return reply
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buffer += chunk

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def ask(port, obj, timeout=30.0):
    """One request on a connection of its own: the server closes connections left silent for half a second."""
    c = Connection(port)
    try:
        return c.request(obj, timeout)
    finally:
        c.close()


def first_status(port):
    """The first status the program answers with ok, within 20 s (else the last reply, or None)."""
    status = None
    for _ in range(100):
        status = ask(port, {"cmd": "status"})
        if status and status.get("ok"):
            break
        time.sleep(0.2)
    return status


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def make_files(folder, count, seconds):
    files = []
    for i in range(count):
        path = os.path.join(folder, "soak%02d.wav" % i)
        if not os.path.exists(path):
            frequency = 110.0 * (2.0 ** (i / 12.0))
            subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", path, "synth", str(seconds), "sine",
                            "%.3f" % frequency, "vol", "0.02"], check=True)
        files.append(path)
    return files


def session_document(files, loop_beats):
    tracks = []
    for i, path in enumerate(files):
        tracks.append({
            "id": "t%d" % i, "name": "Track %d" % i,
            "mixer": {"gain": 0.7, "pan": (i % 9) / 8.0},
            "sends": [0.3],
            "devices": [
                {"instanceId": "eq%d" % i, "path": "builtin:eq8", "params": {"b1Gain": 0.6, "b4Gain": 0.7, "b8Gain": 0.4}},
                {"instanceId": "comp%d" % i, "path": "builtin:compressor"},
                {"instanceId": "sat%d" % i, "path": "builtin:saturator"},
                {"instanceId": "util%d" % i, "path": "builtin:utility"},
            ],
            "clips": [{"id": "c%d" % i, "path": path, "startBeat": 0, "lengthBeats": loop_beats}],
        })
    tracks.append({"id": "rev", "name": "Reverb", "kind": "return",
                   "devices": [{"instanceId": "reverb", "path": "builtin:reverb"}]})
    return {
        "version": 2,
        "transport": {"bpm": 120, "looping": True, "loopStartBeat": 0, "loopEndBeat": loop_beats,
                      "arrangementBeats": loop_beats},
        "master": {"devices": [{"instanceId": "lim", "path": "builtin:limiter",
                                "params": {"ceiling": 11.0 / 12.0, "softClip": 1}}]},
        "tracks": tracks,
    }


class Jack:
    def __init__(self, folder, period):
        self.name = "orvantix-soak-%d" % os.getpid()
        self.log_path = os.path.join(folder, "jackd.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["jackd", "-n", self.name, "-d", "dummy", "-r", str(RATE),
                                      "-p", str(period), "-P", "16", "-C", "0"],
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        for _ in range(100):
            listed = subprocess.run(["timeout", "5", "jack_lsp", "-s", self.name], capture_output=True, text=True)
            if listed.returncode == 0 and listed.stdout.strip():
                return
            time.sleep(0.1)
        raise RuntimeError("the JACK server did not answer")

    def text(self):
        self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def counts(self, client="orvantix-host"):
        """Cycles the server's own timer woke late for, and cycles the client did not finish in time."""
        text = self.text()
        late_driver = len(re.findall(r"JackTimedDriver::Process XRun", text))
        ours = len(re.findall(r"client = %s was not finished" % re.escape(client), text))
        return late_driver, ours

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log_file.close()


class Host:
    def __init__(self, build, folder, jack_name, live_workers=None):
        env = dict(os.environ, JACK_DEFAULT_SERVER=jack_name, TMPDIR=folder)
        env.pop("ORVANTIX_LIVE_WORKERS", None)
        if live_workers is not None:
            env["ORVANTIX_LIVE_WORKERS"] = str(live_workers)
        self.proc = subprocess.Popen([os.path.join(build, "app", "orvantix-host"), "--no-editor", "--port", "0"],
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.port = None
        for line in self.proc.stderr:
            match = re.search(r"ready on 127\.0\.0\.1:(\d+)", line)
            if match:
                self.port = int(match.group(1))
                break
        if self.port is None:
            raise RuntimeError("orvantix-host did not start")
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def stop(self):
        try:
            c = Connection(self.port)
            c.request({"cmd": "quit"}, 5)
            c.close()
        except OSError:
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def timing_window(before, after):
    """Max and p99.9 (ms) of the blocks between two "callbackTiming" reports, from their histograms."""
    counts = {}
    for edge, count in after.get("histogram", []):
        counts[edge] = counts.get(edge, 0) + count
    for edge, count in before.get("histogram", []):
        counts[edge] = counts.get(edge, 0) - count
    edges = sorted(e for e, c in counts.items() if c > 0)
    total = sum(counts[e] for e in edges)
    if total == 0:
        return float("nan"), float("nan"), 0, float("nan"), 0
    late = after.get("lateBlocks", 0) - before.get("lateBlocks", 0)
    return edges[-1], rank_edge(edges, counts, total, 0.999), late, rank_edge(edges, counts, total, 0.5), total


def rank_edge(edges, counts, total, q):
    """The upper edge of the histogram bucket that holds the q-th share of the blocks."""
    seen = 0
    for e in edges:
        seen += counts[e]
        if seen >= q * total:
            return e
    return edges[-1]


class Load:
    """The clients of one phase: a monitor pinging every 10 ms and `workers` clients as fast as replies come."""

    def __init__(self, port, workers, track_count, files, loop_beats, kinds=(0, 1, 2, 3, 4)):
        self.kinds = list(kinds)
        self.port, self.workers = port, workers
        self.track_count, self.files, self.loop_beats = track_count, files, loop_beats
        self.stop_flag = threading.Event()
        self.pings = []
        self.cpu = []
        self.lost = 0
        self.sent = 0
        self.lock = threading.Lock()
        self.threads = []

    def start(self):
        self.threads.append(threading.Thread(target=self.monitor, daemon=True))
        for w in range(self.workers):
            self.threads.append(threading.Thread(target=self.worker, args=(w,), daemon=True))
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60)

    def count(self, reply):
        with self.lock:
            self.sent += 1
            if reply is None or reply.get("ok") is not True:
                self.lost += 1

    def monitor(self):
        # Every 25th request (each 250 ms) reads the light status for cpuPercent instead of pinging.
        c = Connection(self.port)
        beat = 0
        while not self.stop_flag.is_set():
            started = time.monotonic()
            beat += 1
            if beat % 25 == 0:
                reply = c.request({"cmd": "status_lite"}, 10)
                if reply and reply.get("ok"):
                    self.cpu.append(float(reply.get("cpuPercent", 0.0)))
            else:
                reply = c.request({"cmd": "ping"}, 10)
                self.pings.append((time.monotonic() - started) * 1000.0)
            self.count(reply)
            time.sleep(max(0.0, 0.010 - (time.monotonic() - started)))
        c.close()

    def worker(self, index):
        rng = random.Random(index)
        c = Connection(self.port)
        revision = None
        while not self.stop_flag.is_set():
            t = rng.randrange(self.track_count)
            kind = rng.choice(self.kinds)
            if kind == 0:
                reply = c.request({"cmd": "status"})
            elif kind == 1:
                reply = c.request({"cmd": "set_mixer", "mixer": {"tracks": [{"id": "t%d" % t, "gain": rng.uniform(0.5, 0.8)}]}})
            elif kind == 2:
                reply = c.request({"cmd": "set_param", "instanceId": "util%d" % t, "id": "gain", "value": rng.uniform(0.4, 0.6)})
            elif kind == 3:
                track = {"id": "t%d" % t, "name": "Track %d" % t, "mixer": {"gain": 0.7, "pan": (t % 9) / 8.0},
                         "sends": [0.3],
                         "devices": [
                             {"instanceId": "eq%d" % t, "path": "builtin:eq8", "params": {"b1Gain": 0.6, "b4Gain": 0.7, "b8Gain": 0.4}},
                             {"instanceId": "comp%d" % t, "path": "builtin:compressor"},
                             {"instanceId": "sat%d" % t, "path": "builtin:saturator"},
                             {"instanceId": "util%d" % t, "path": "builtin:utility"}],
                         "clips": [{"id": "c%d" % t, "path": self.files[t], "startBeat": rng.choice([0, 0.25]),
                                    "lengthBeats": self.loop_beats}]}
                reply = c.request({"cmd": "patch_session", "patch": {"tracks": [track]}}, 60)
                if reply is not None and reply.get("code") == "heavy_busy":
                    reply = {"ok": True}   # another client's patch was in flight: refused by design, not lost
            else:
                reply = c.request({"cmd": "ping"})
            if reply is not None and reply.get("code") == "heavy_backpressure":
                reply = {"ok": True}
            self.count(reply)
        c.close()


# What a client of the clients phase sends, picked at random for each request.
KINDS = ["status", "set_mixer", "set_param", "patch_session", "ping"]


def run_phase(args, phase, size, files, folder, live_workers=None):
    jack = Jack(folder, args.period)
    host = None
    try:
        loop_beats = args.file_seconds * 2.0   # 120 BPM: the loop is the whole file
        if phase == "jack":
            before = jack.counts()
            time.sleep(args.seconds)
            after = jack.counts()
            return {"xruns": after[0] - before[0], "ours": after[1] - before[1]}
        if phase == "trivial":
            env = dict(os.environ, JACK_DEFAULT_SERVER=jack.name)
            simple = subprocess.Popen(["jack_simple_client"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(2.0)
                before = jack.counts("jack_simple_client")
                time.sleep(args.seconds)
                after = jack.counts("jack_simple_client")
            finally:
                simple.terminate()
                simple.wait(10)
            return {"xruns": after[0] - before[0], "ours": after[1] - before[1]}

        host = Host(args.build, folder, jack.name, live_workers)
        status = first_status(host.port)
        if not status or status.get("driverType") != "JACK":
            raise RuntimeError("orvantix-host is not on JACK: %s" % json.dumps(status)[:300])
        applied = ask(host.port, {"cmd": "set_session", "session": session_document(files, loop_beats)}, 300)
        if not applied or not applied.get("ok"):
            raise RuntimeError("set_session failed: %s" % json.dumps(applied)[:300])
        ask(host.port, {"cmd": "play"})
        time.sleep(3.0)   # the first blocks of play and the first prefetch settle

        # The monitor and the workers take the eight connections the server allows during the phase.
        load = Load(host.port, args.workers if phase == "clients" else 0, size, files, loop_beats,
                    [KINDS.index(k) for k in args.kinds.split(",")])
        start_status = ask(host.port, {"cmd": "status"})
        jack_before = jack.counts()
        load.start()
        time.sleep(args.seconds)
        load.finish()
        jack_after = jack.counts()
        end_status = ask(host.port, {"cmd": "status"})
        cpu = load.cpu
        cb_max, cb_p999, late, cb_p50, blocks = timing_window(start_status["callbackTiming"], end_status["callbackTiming"])
        timing = end_status["callbackTiming"]
        log("  longest block since start: %.3f ms, cpu %.3f ms, preempted %s, waited %s; late blocks over cpu %s, "
            "preempted %s, waited %s" % (timing.get("maxMs", 0), timing.get("longestCpuMs", 0), timing.get("longestPreempted"),
                                         timing.get("longestWaited"), timing.get("lateOverCpu"), timing.get("latePreempted"),
                                         timing.get("lateWaited")))
        return {
            "cbP50Ms": cb_p50, "blocks": blocks, "load1": os.getloadavg()[0],
            "xruns": jack_after[0] - jack_before[0], "ours": jack_after[1] - jack_before[1],
            "cbMaxMs": cb_max, "cbP999Ms": cb_p999, "lateBlocks": late,
            "underruns": end_status["streamUnderruns"] - start_status["streamUnderruns"],
            "cpuP50": percentile(cpu, 0.5), "cpuMax": max(cpu) if cpu else float("nan"),
            "pingP50": percentile(load.pings, 0.5), "pingP99": percentile(load.pings, 0.99),
            "pingMax": max(load.pings) if load.pings else float("nan"),
            "requests": load.sent, "lost": load.lost,
        }
    finally:
        if host is not None:
            host.stop()
        jack.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--sizes", default="16,63")
    parser.add_argument("--seconds", type=float, default=300.0)
    parser.add_argument("--file-seconds", type=float, default=60.0)
    parser.add_argument("--period", type=int, default=128)
    parser.add_argument("--workers", type=int, default=7)
    parser.add_argument("--phases", default="jack,trivial,quiet,clients")
    parser.add_argument("--folder", default="")
    parser.add_argument("--live-workers", default="",
                        help="e.g. 0,auto: run each host phase once per value, alternating (see above)")
    parser.add_argument("--rounds", type=int, default=1, help="times the --live-workers list runs, alternating")
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="what the clients send, from " + ",".join(KINDS) + " (to find which request costs the callback)")
    args = parser.parse_args()
    for tool in ("jackd", "jack_lsp", "jack_simple_client", "sox", "timeout"):
        if shutil.which(tool) is None:
            sys.exit("missing program: " + tool)
    folder = args.folder or tempfile.mkdtemp(prefix="orvantix-soak-")
    os.makedirs(folder, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    files = make_files(folder, max(sizes), args.file_seconds)

    header = "%-6s %-8s %6s %6s %8s %8s %6s %9s %6s %6s %7s %7s %7s %8s %6s" % (
        "tracks", "phase", "jackLt", "host", "cbMaxMs", "cbP999", "late", "underrun", "cpu50", "cpuMax",
        "ping50", "ping99", "pingMax", "requests", "lost")
    if args.live_workers:
        header += " %7s %7s %8s %7s %6s" % ("workers", "cbP50", "blocks", "late%", "load1")
    print(header, flush=True)
    choices = [w for w in args.live_workers.split(",") if w] if args.live_workers else [None]
    for size in sizes:
        for phase in args.phases.split(","):
            host_phase = phase not in ("jack", "trivial")
            for round_index in range(args.rounds if host_phase else 1):
                for workers in (choices if host_phase else [None]):
                    log("tracks %d, phase %s, %.0f s%s" % (size, phase, args.seconds,
                                                          "" if workers is None else ", live workers " + workers))
                    r = run_phase(args, phase, size, files[:size], folder, workers)
                    print_row(args, size, phase, r, workers)


def print_row(args, size, phase, r, workers):
    print("%-6d %-8s %6d %6d %8.3f %8.3f %6s %9s %6.1f %6.1f %7.2f %7.2f %7.2f %8s %6s" % (
        size, phase, r["xruns"], r["ours"], r.get("cbMaxMs", float("nan")), r.get("cbP999Ms", float("nan")),
        r.get("lateBlocks", "-"), r.get("underruns", "-"), r.get("cpuP50", float("nan")),
        r.get("cpuMax", float("nan")), r.get("pingP50", float("nan")), r.get("pingP99", float("nan")),
        r.get("pingMax", float("nan")), r.get("requests", "-"), r.get("lost", "-")),
        end="" if args.live_workers else "\n", flush=True)
    if args.live_workers:
        blocks = r.get("blocks", 0)
        print(" %7s %7.3f %8s %7.3f %6.2f" % (
            workers if workers is not None else "-", r.get("cbP50Ms", float("nan")), blocks or "-",
            100.0 * r.get("lateBlocks", 0) / blocks if blocks else float("nan"),
            r.get("load1", os.getloadavg()[0])), flush=True)


if __name__ == "__main__":
    main()
