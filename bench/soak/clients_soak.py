#!/usr/bin/env python3
"""Clients soak: many clients drive orvantix-host while it plays streamed clip loops on the headless device.

Not part of the test run. For each clip count it applies a session of --tracks tracks of streamed --file-seconds files
(the clip-loop layout: the transport loops over the files' length, each track's clips tile the loop and read its
file in order; an EQ Eight and a Utility on each track, a send to a Reverb return, a Limiter on the master), plays
it at 48 kHz / 512 frames, and runs these phases, printing one row each:
  idle     only the monitor and the observer;
  mixer    --clients clients sending set_mixer only (its p50 by clip count);
  mixed    --clients clients sending the --kinds mix (set_mixer and patch_session among them).
Every client sends --requests requests (or sends until --max-seconds), each as soon as the reply to the one before
has come; a loaded phase lasts at least --min-seconds, and idle as long as the mixer phase did (at least two loop
wraps). Beside them:
  monitor  a ping every 20 ms (every 12th a status_lite, which tells where the transport plays): its replies are the
           ones nobody else's work may hold up (it runs in a process of its own, as every client does, so that
           nothing of this script delays it);
  observer a full status every 250 ms: the stream misses, the prefetch's pending requests and look-ahead and the
           callback's late blocks, per loop wrap.
Columns: clips, phase, the load average when it ended (1 minute), requests, lost (no reply, or a failure that is not
the heavy-work admission's), the monitor's worst reply (ms) over the phase and within 1.5 s before and after each
wrap (the worst of all wraps), p50 of set_mixer (ms), the callback's maximum and p99.9 (ms) and late blocks over the
phase (from the status "callbackTiming" histograms), stream misses over the phase and at each wrap.
Then, per wrap: the misses, the largest prefetchPending and lookAheadSeconds seen, late blocks and the monitor's worst;
and what the callback's own timing says of the phase's late blocks: how many took more CPU time than the block lasts
(the program's work), were preempted (the machine's load) or gave up the core (a lock, the disk or a page).

    python3 bench/soak/clients_soak.py [--build build] [--clip-counts 32,96,320,960] [--clients 6] [--requests 2000]
        [--min-seconds 130] [--max-seconds 130]

Needs sox and a built orvantix-host; no JACK server may run (the program then plays on its headless device).
"""
import argparse
import json
import multiprocessing
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import playback_soak as common   # noqa: E402  (its connection, percentiles, source files and callback timing windows)
from playback_soak import ask, log, make_files, percentile   # noqa: E402

RATE = 48000
BPM = 120.0
BLOCK = 512
MONITOR_PERIOD = 0.020
OBSERVER_PERIOD = 0.250
WRAP_WINDOW = 1.5


class Connection(common.Connection):
    """A control connection that tells when the server closed it, and how long this side had left it silent then."""

    def __init__(self, port):
        super().__init__(port)
        self.closed = False
        self.replied = time.monotonic()
        self.gap = 0.0

    def request(self, obj, timeout=30.0):
        """The reply, or None when none came in time or the connection closed; `closed` then tells to reconnect."""
        # The server closes a connection silent for about half a second: how long this side left it so.
        self.gap = time.monotonic() - self.replied
        try:
            reply = super().request(obj, timeout)
        except OSError:
            reply = None
        if reply is None:
            self.closed = True   # closed, or a reply that came too late would answer the next request
        else:
            self.replied = time.monotonic()
        return reply


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def track_document(t, path, loop_beats, clips_per_track, shift=0.0):
    span = loop_beats / clips_per_track
    clips = []
    for j in range(clips_per_track):
        clips.append({"id": "c%d_%d" % (t, j), "path": path, "startBeat": j * span + (shift if j == 0 else 0.0),
                      "lengthBeats": span - (shift if j == 0 else 0.0), "offsetBeats": j * span + (shift if j == 0 else 0.0)})
    return {
        "id": "t%d" % t, "name": "Track %d" % t,
        "mixer": {"gain": 0.7, "pan": (t % 9) / 8.0},
        "sends": [0.3],
        "devices": [
            {"instanceId": "eq%d" % t, "path": "builtin:eq8", "params": {"b1Gain": 0.6, "b4Gain": 0.7, "b8Gain": 0.4}},
            {"instanceId": "util%d" % t, "path": "builtin:utility", "params": {"gain": 0.45}},
        ],
        "clips": clips,
    }


def session_document(files, loop_beats, clips_per_track):
    tracks = [track_document(t, path, loop_beats, clips_per_track) for t, path in enumerate(files)]
    tracks.append({"id": "rev", "name": "Reverb", "kind": "return",
                   "devices": [{"instanceId": "reverb", "path": "builtin:reverb"}]})
    return {
        "version": 2,
        "transport": {"bpm": BPM, "looping": True, "loopStartBeat": 0, "loopEndBeat": loop_beats,
                      "arrangementBeats": loop_beats},
        "master": {"devices": [{"instanceId": "lim", "path": "builtin:limiter",
                                "params": {"ceiling": 11.0 / 12.0, "softClip": 1}}]},
        "tracks": tracks,
    }


def start_host(build, folder):
    """orvantix-host on its headless device: the JACK server it is pointed at is one that never runs."""
    return common.Host(build, folder, "orvantix-clients-soak-%d" % os.getpid())


def timing_window(before, after):
    """Max and p99.9 (ms) of the blocks between two "callbackTiming" reports, late blocks, and the blocks counted."""
    total = sum(c for _, c in after.get("histogram", [])) - sum(c for _, c in before.get("histogram", []))
    return common.timing_window(before, after) + (total,)


class Tally:
    """What one process of a phase saw: requests sent, replies lost, latencies by command, closed connections."""

    def __init__(self):
        self.sent = 0
        self.lost = 0
        self.latencies = {}          # cmd -> [ms]
        self.failures = {}
        self.closures = []           # per connection the server closed: how long this side had left it silent (ms)

    def count(self, cmd, reply, ms):
        self.sent += 1
        if reply is None or reply.get("ok") is not True:
            code = reply.get("code") if reply else None
            if code in ("heavy_busy", "heavy_backpressure"):
                return   # refused by the admission by design: not lost
            self.lost += 1
            key = "%s: %s" % (cmd, (reply or {}).get("error", "no reply"))
            self.failures[key] = self.failures.get(key, 0) + 1
            return
        self.latencies.setdefault(cmd, []).append(ms)

    def reconnected(self, c, port):
        """A connection the server closed is counted and opened afresh."""
        if not c.closed:
            return c
        c.close()
        self.closures.append(c.gap * 1000.0)
        return Connection(port)

    def add(self, other):
        self.sent += other.sent
        self.lost += other.lost
        for k, v in other.latencies.items():
            self.latencies.setdefault(k, []).extend(v)
        for k, v in other.failures.items():
            self.failures[k] = self.failures.get(k, 0) + v
        self.closures.extend(other.closures)


def monitor_process(port, stop, out):
    """The monitor, in a process of its own so that no client's work in this script delays its timing."""
    tally, replies, beats = Tally(), [], []
    c = Connection(port)
    beat = 0
    while not stop.is_set():
        started = time.monotonic()
        beat += 1
        cmd = "status_lite" if beat % 12 == 0 else "ping"
        reply = c.request({"cmd": cmd}, 30)
        ms = (time.monotonic() - started) * 1000.0
        replies.append((started, ms, cmd))
        if reply and reply.get("ok") and cmd == "status_lite":
            beats.append((started, float(reply.get("beats", 0.0))))
        tally.count("monitor " + cmd, reply, ms)
        c = tally.reconnected(c, port)
        time.sleep(max(0.0, MONITOR_PERIOD - (time.monotonic() - started)))
    c.close()
    out.put(("monitor", tally, replies, beats))


def request_of(kind, rng, files, loop_beats, clips_per_track):
    t = rng.randrange(len(files))
    if kind == "set_mixer":
        return {"cmd": "set_mixer", "mixer": {"tracks": [{"id": "t%d" % t, "gain": rng.uniform(0.5, 0.8)}]}}, 30
    if kind == "set_param":
        return {"cmd": "set_param", "instanceId": "util%d" % t, "id": "gain", "value": rng.uniform(0.4, 0.5)}, 30
    if kind == "patch_session":
        track = track_document(t, files[t], loop_beats, clips_per_track, rng.choice([0.0, 0.25]))
        return {"cmd": "patch_session", "patch": {"tracks": [track]}}, 120
    return {"cmd": kind}, 30


def client_process(port, index, requests, kinds, files, loop_beats, clips_per_track, until, out):
    """One client, in a process of its own: each request as soon as the reply to the one before has come."""
    tally = Tally()
    rng = random.Random(index * 7919 + clips_per_track)
    c = Connection(port)
    for _ in range(requests):
        if until > 0.0 and time.monotonic() >= until:
            break
        kind = rng.choice(kinds)
        request, timeout = request_of(kind, rng, files, loop_beats, clips_per_track)
        started = time.monotonic()
        reply = c.request(request, timeout)
        tally.count(kind, reply, (time.monotonic() - started) * 1000.0)
        c = tally.reconnected(c, port)
    c.close()
    out.put(("client", tally, [], []))


class Phase:
    """The monitor, the observer and the clients of one phase."""

    def __init__(self, port, clients, requests, kinds, files, loop_beats, clips_per_track, seconds=0.0, most=0.0):
        self.port = port
        self.most = most
        self.clients, self.requests, self.kinds = clients, requests, kinds
        self.files, self.loop_beats, self.clips_per_track = files, loop_beats, clips_per_track
        self.seconds = seconds
        self.stop_flag = threading.Event()
        self.monitor_replies = []    # (time sent, ms, cmd)
        self.beats = []              # (time, beats)
        self.statuses = []           # (time, status)
        self.tally = Tally()

    def observer(self):
        c = Connection(self.port)
        while not self.stop_flag.is_set():
            started = time.monotonic()
            reply = c.request({"cmd": "status"}, 30)
            c = self.tally.reconnected(c, self.port)
            if reply and reply.get("ok"):
                self.statuses.append((time.monotonic(), reply))
            time.sleep(max(0.0, OBSERVER_PERIOD - (time.monotonic() - started)))
        c.close()

    def run(self):
        context = multiprocessing.get_context("fork")
        out, stop = context.Queue(), context.Event()
        monitor = context.Process(target=monitor_process, args=(self.port, stop, out), daemon=True)
        monitor.start()
        observer = threading.Thread(target=self.observer, daemon=True)
        observer.start()
        time.sleep(0.5)
        self.started = time.monotonic()
        until = self.started + self.most if self.most > 0.0 else 0.0
        workers = [context.Process(target=client_process, daemon=True,
                                   args=(self.port, i, self.requests, self.kinds, self.files, self.loop_beats,
                                         self.clips_per_track, until, out)) for i in range(self.clients)]
        for w in workers:
            w.start()
        results = [out.get() for _ in workers]
        for w in workers:
            w.join()
        if self.seconds > 0.0:
            time.sleep(max(0.0, self.seconds - (time.monotonic() - self.started)))
        self.ended = time.monotonic()
        time.sleep(0.5)
        stop.set()
        self.stop_flag.set()
        results.append(out.get())
        monitor.join(60)
        observer.join(60)
        for _, tally, replies, beats in results:
            self.tally.add(tally)
            self.monitor_replies.extend(replies)
            self.beats.extend(beats)

    def wraps(self):
        """Times at which the transport came round to the loop start, from the monitor's status_lite beats."""
        found = []
        for (t0, b0), (t1, b1) in zip(self.beats, self.beats[1:]):
            if b1 < b0 - 1.0:
                # Where between the two samples the loop end was passed, at the session tempo.
                seconds_to_end = (self.loop_beats - b0) * 60.0 / BPM
                found.append(min(t1, t0 + max(0.0, seconds_to_end)))
        return [w for w in found if self.started <= w <= self.ended]

    def status_at(self, when, before=True):
        """The last status taken before `when` (or the first after it)."""
        chosen = None
        for t, s in self.statuses:
            if before and t <= when:
                chosen = s
            if not before and t >= when:
                return s
        return chosen

    def report(self):
        inside = [(t, ms) for t, ms, _ in self.monitor_replies if self.started <= t <= self.ended]
        worst = max((ms for _, ms in inside), default=float("nan"))
        wraps = self.wraps()
        per_wrap = []
        for w in wraps:
            near = [ms for t, ms in inside if w - WRAP_WINDOW <= t <= w + WRAP_WINDOW]
            first = self.status_at(w - 2.0, True) or self.status_at(w - 2.0, False)
            last = self.status_at(w + 2.0, False) or self.status_at(w + 2.0, True)
            around = [s for t, s in self.statuses if w - 2.0 <= t <= w + 2.0]
            row = {"worstMs": max(near, default=float("nan"))}
            if first and last:
                row["misses"] = last["streamUnderruns"] - first["streamUnderruns"]
                row["late"] = last["callbackTiming"]["lateBlocks"] - first["callbackTiming"]["lateBlocks"]
                cb_max, _, _, _ = timing_window(first["callbackTiming"], last["callbackTiming"])
                row["cbMaxMs"] = cb_max
            row["pendingMax"] = max((s.get("prefetchPending", 0) for s in around), default=0)
            row["lookAheadMax"] = max((s.get("lookAheadSeconds", 0.0) for s in around), default=0.0)
            per_wrap.append(row)
        first = self.status_at(self.started, True) or self.status_at(self.started, False)
        last = self.status_at(self.ended, False) or self.status_at(self.ended, True)
        cb_max, cb_p999, late, blocks = (float("nan"), float("nan"), 0, 0)
        misses = 0
        if first and last:
            cb_max, cb_p999, late, blocks = timing_window(first["callbackTiming"], last["callbackTiming"])
            misses = last["streamUnderruns"] - first["streamUnderruns"]
        classes = {}
        if first and last:
            # What the program's own timing says of the late blocks (absent from builds that do not tell).
            before, after = first["callbackTiming"], last["callbackTiming"]
            for key in ("lateOverCpu", "latePreempted", "lateWaited"):
                if key in after:
                    classes[key] = after[key] - before.get(key, 0)
            for key in ("longestCpuMs", "longestPreempted", "longestWaited", "longestMajorFaults"):
                if key in after:
                    classes[key] = after[key]
        mixer = self.tally.latencies.get("set_mixer", [])
        return {
            "lateClasses": classes,
            "requests": self.tally.sent, "lost": self.tally.lost, "worstMs": worst,
            "wrapWorstMs": max((r["worstMs"] for r in per_wrap), default=float("nan")),
            "mixerP50": percentile(mixer, 0.5), "mixerP99": percentile(mixer, 0.99),
            "cbMaxMs": cb_max, "cbP999Ms": cb_p999, "late": late, "blocks": blocks, "misses": misses,
            "wraps": per_wrap, "seconds": self.ended - self.started,
            "latencies": {k: (percentile(v, 0.5), percentile(v, 0.99), max(v)) for k, v in self.tally.latencies.items()},
            "failures": self.tally.failures, "closures": self.tally.closures,
        }


def run_size(args, files, clips_per_track, folder):
    host = start_host(args.build, folder)
    try:
        status = common.first_status(host.port)
        if not status or status.get("driverType") == "JACK":
            raise RuntimeError("orvantix-host is not on its headless device: %s" % json.dumps(status)[:300])
        device = ask(host.port, {"cmd": "set_device", "sampleRate": RATE, "bufferSize": BLOCK}, 30)
        if not device or not device.get("ok"):
            raise RuntimeError("set_device failed: %s" % json.dumps(device)[:300])
        loop_beats = args.file_seconds * BPM / 60.0
        applied = ask(host.port, {"cmd": "set_session", "session": session_document(files, loop_beats, clips_per_track)}, 300)
        if not applied or not applied.get("ok"):
            raise RuntimeError("set_session failed: %s" % json.dumps(applied)[:300])
        ask(host.port, {"cmd": "play"})
        time.sleep(3.0)   # the first blocks of play and the first prefetch settle

        rows = []
        mixer_seconds = 0.0
        for phase in args.phases.split(","):
            if phase == "idle":
                seconds = max(mixer_seconds, 2.2 * args.file_seconds)
                p = Phase(host.port, 0, 0, [], files, loop_beats, clips_per_track, seconds)
            elif phase == "mixer":
                p = Phase(host.port, args.clients, args.requests, ["set_mixer"], files, loop_beats, clips_per_track,
                          args.min_seconds, args.max_seconds)
            else:
                p = Phase(host.port, args.clients, args.requests, args.kinds.split(","), files, loop_beats,
                          clips_per_track, args.min_seconds, args.max_seconds)
            log("clips %d, phase %s (load %.1f)" % (clips_per_track * len(files), phase, load_average()))
            p.run()
            r = p.report()
            if phase == "mixer":
                mixer_seconds = r["seconds"]
            r["load"] = load_average()
            rows.append((phase, r))
            print_row(clips_per_track * len(files), phase, r)
        return rows
    finally:
        host.stop()


def fmt(value, width=7, digits=1):
    if isinstance(value, float) and value != value:
        return "%*s" % (width, "-")
    return "%*.*f" % (width, digits, value)


def print_row(clips, phase, r):
    print("%5d %-6s %5.1f %8d %5d %s %s %s %s %s %6d %7d   %s" % (
        clips, phase, r["load"], r["requests"], r["lost"], fmt(r["worstMs"]), fmt(r["wrapWorstMs"]),
        fmt(r["mixerP50"], 7, 2), fmt(r["cbMaxMs"], 8, 2), fmt(r["cbP999Ms"], 7, 2), r["late"], r["misses"],
        " ".join(str(w.get("misses", "?")) for w in r["wraps"]) or "-"), flush=True)
    for i, w in enumerate(r["wraps"]):
        print("      wrap %d: misses %s, prefetchPending max %s, lookAhead max %.2f s, late blocks %s, callback max %s ms, "
              "monitor worst %s ms" % (i + 1, w.get("misses", "?"), w["pendingMax"], w["lookAheadMax"], w.get("late", "?"),
                                       fmt(w.get("cbMaxMs", float("nan")), 1, 2), fmt(w["worstMs"], 1, 1)), flush=True)
    if r["lateClasses"]:
        c = r["lateClasses"]
        print("      late blocks: %s over their CPU time, %s preempted, %s waited; the longest block (of the run so far): "
              "%.2f ms CPU, %s preemptions, %s waits, %s major faults" % (
                  c.get("lateOverCpu", "?"), c.get("latePreempted", "?"), c.get("lateWaited", "?"),
                  c.get("longestCpuMs", float("nan")), c.get("longestPreempted", "?"), c.get("longestWaited", "?"),
                  c.get("longestMajorFaults", "?")), flush=True)
    for cmd in sorted(r["latencies"]):
        p50, p99, worst = r["latencies"][cmd]
        print("      %-20s p50 %7.2f  p99 %8.2f  max %8.2f ms" % (cmd, p50, p99, worst), flush=True)
    if r["closures"]:
        print("      connections the server closed: %d (this side had left them silent for %s ms before the request "
              "that got no reply)" % (len(r["closures"]), ", ".join("%.0f" % g for g in r["closures"])), flush=True)
    for failure, count in sorted(r["failures"].items()):
        print("      failed %dx: %s" % (count, failure), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--tracks", type=int, default=32)
    parser.add_argument("--clip-counts", default="32,96,320,960",
                        help="clips in the session, each a multiple of --tracks")
    parser.add_argument("--file-seconds", type=float, default=60.0)
    parser.add_argument("--clients", type=int, default=6, help="at most 6: the monitor and the observer take two of the 8 connections")
    parser.add_argument("--requests", type=int, default=2000, help="requests each client sends in a phase")
    parser.add_argument("--min-seconds", type=float, default=0.0, help="the shortest a loaded phase lasts")
    parser.add_argument("--max-seconds", type=float, default=0.0,
                        help="the longest a loaded phase lasts: its clients stop sending then (0: until --requests are sent)")
    parser.add_argument("--phases", default="idle,mixer,mixed")
    parser.add_argument("--kinds", default="ping,status_lite,status,set_param,set_mixer,patch_session")
    parser.add_argument("--folder", default="")
    args = parser.parse_args()
    if shutil.which("sox") is None:
        sys.exit("missing program: sox")
    if args.clients > 6:
        sys.exit("--clients is at most 6")
    folder = args.folder or tempfile.mkdtemp(prefix="orvantix-clients-soak-")
    os.makedirs(folder, exist_ok=True)
    args.build = os.path.abspath(args.build)
    files = make_files(folder, args.tracks, args.file_seconds)

    print("%5s %-6s %5s %8s %5s %7s %7s %7s %8s %7s %6s %7s   %s" % (
        "clips", "phase", "load", "requests", "lost", "worstMs", "wrapMs", "mixP50", "cbMaxMs", "cbP999", "late",
        "misses", "misses per wrap"), flush=True)
    for clips in [int(c) for c in args.clip_counts.split(",") if c]:
        if clips % args.tracks != 0:
            sys.exit("clip count %d is not a multiple of %d tracks" % (clips, args.tracks))
        run_size(args, files, clips // args.tracks, folder)


if __name__ == "__main__":
    main()
