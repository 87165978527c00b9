#!/usr/bin/env python3
"""Renders a fixed set of sessions through a built orvantix-host and prints the sha256 of every file written.

Run it on two builds and compare the lists: a change that must not alter what the engine renders leaves every hash
as it was. Not run by CI.

    python3 bench/render_check.py [--build build]

It starts <build>/app/orvantix-host in a fresh temporary folder, writes the input audio there (noise and tones from a
fixed seed), applies each session over TCP, renders it (whole mixes, one track, stems, a freeze and a bounce in
place) and prints one line per file: "<sha256>  <name>". The sessions cover plain clips, groups, returns with sends,
a sidechain, a plug-in with latency (the test plug-in OrvLatency the build installs), a track routed into another,
automation of mixers, devices and MIDI instruments, stretched clips and tempo automation, groups nested three levels
deep with sends of their own, the render options (normalize, mono, a converted rate, dither, AIFF, the loop range),
an External Audio Effect beside an input-monitored track, an armed auto-monitor track that resamples the master, and
built-in devices as the primary plug-in: the master insert with a queued parameter and the master bypass on and off,
an instrument and a MIDI effect playing the primary sequence, and the "editor" device inside a track chain. Between
the steps of a session it sends the commands that set these up (load_plugin, set_midi_sequence, queue_param,
set_bypass, set_input_armed) and checks that each succeeds.

Every render starts from silence, whatever live play or an earlier render left, so the list is the same from run to
run (run it twice and compare). The commands between the renders do carry over to the renders after them (a loaded
primary plug-in, the primary sequence, the bypass), so a new case belongs at the end, where it moves no earlier hash.
A session reply with "dropped" or "warnings", a failed command and a silent render each make it exit 1.
"""

import argparse
import hashlib
import json
import math
import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave


def write_wav(path, frames_l, frames_r, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        data = bytearray()
        for l, r in zip(frames_l, frames_r):
            data += struct.pack("<hh", int(max(-1.0, min(1.0, l)) * 32767), int(max(-1.0, min(1.0, r)) * 32767))
        w.writeframes(bytes(data))


def make_inputs(folder):
    rng = random.Random(20261217)
    rate = 48000
    n = rate * 2
    # Drums: decaying noise bursts on every beat at 120 BPM.
    drums_l, drums_r = [], []
    for i in range(n):
        t = (i % (rate // 2)) / rate
        env = math.exp(-t * 30.0)
        drums_l.append(0.8 * env * rng.uniform(-1, 1))
        drums_r.append(0.8 * env * rng.uniform(-1, 1))
    write_wav(os.path.join(folder, "drums.wav"), drums_l, drums_r, rate)
    # Bass: a chord of sines with a little noise.
    bass_l, bass_r = [], []
    for i in range(n):
        t = i / rate
        s = 0.3 * math.sin(2 * math.pi * 110 * t) + 0.2 * math.sin(2 * math.pi * 165 * t) + 0.05 * rng.uniform(-1, 1)
        bass_l.append(s)
        bass_r.append(s * 0.9)
    write_wav(os.path.join(folder, "bass.wav"), bass_l, bass_r, rate)
    # Pad at 44.1 kHz (a resampled read): a slow sweep.
    prate = 44100
    pad_l, pad_r = [], []
    phase = 0.0
    for i in range(prate * 2):
        f = 220 + 220 * i / (prate * 2)
        phase += 2 * math.pi * f / prate
        pad_l.append(0.4 * math.sin(phase))
        pad_r.append(0.4 * math.sin(phase * 1.01))
    write_wav(os.path.join(folder, "pad.wav"), pad_l, pad_r, prate)


class Host:
    def __init__(self, program, folder):
        self.proc = subprocess.Popen([program, "--port", "0", "--no-editor"], cwd=folder, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        port = None
        deadline = time.time() + 30
        while time.time() < deadline and port is None:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if ready:
                line = self.proc.stdout.readline().decode(errors="replace")
                if not line:
                    break
                if "ready on 127.0.0.1:" in line:
                    port = int(line.split("ready on 127.0.0.1:")[1].split()[0])
        if port is None:
            self.proc.kill()
            raise RuntimeError("orvantix-host did not become ready")
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""
        self.next_id = 1

    def request(self, body, timeout=120.0):
        rid = self.next_id
        self.next_id += 1
        body = dict(body, requestId=rid)
        self.sock.sendall((json.dumps(body) + "\n").encode())
        deadline = time.time() + timeout
        last_ping = time.time()
        while time.time() < deadline:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                reply = json.loads(line)
                if reply.get("requestId") == rid:
                    return reply
            # A heavy job answers when done; keep the connection busy meanwhile.
            if time.time() - last_ping > 0.1:
                self.sock.sendall(b'{"cmd":"ping","requestId":"keepalive"}\n')
                last_ping = time.time()
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("connection closed")
                self.buf += chunk
        raise RuntimeError("no reply to " + body["cmd"])

    def close(self):
        self.sock.close()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def clip(cid, path, start=0, length=4, **extra):
    return dict({"id": cid, "path": path, "startBeat": start, "lengthBeats": length}, **extra)


def sessions(latency_plugin):
    plain = {"version": 2, "transport": {"bpm": 120, "arrangementBeats": 8, "looping": False}, "tracks": [
        {"id": "d", "name": "Drums", "clips": [clip("d1", "drums.wav", 0, 4, fadeInBeats=0.25), clip("d2", "drums.wav", 4, 4, gainDb=-3)]},
        {"id": "b", "name": "Bass", "mixer": {"gain": 0.6, "pan": 0.3},
         "clips": [clip("b1", "bass.wav", 0, 8, pitchCoarse=-5, fadeOutBeats=1, loop={"startBeat": 0, "endBeat": 4})]},
        {"id": "p", "name": "Pad", "clips": [clip("p1", "pad.wav", 1, 6, offsetBeats=0.5, pitchFine=30)]}]}

    mixed = {"version": 2, "transport": {"bpm": 100, "arrangementBeats": 8, "looping": False},
             "groups": [{"id": "band", "name": "Band", "mixer": {"gain": 0.9},
                         "devices": [{"instanceId": "band-eq", "path": "builtin:eq-three", "params": {"gainLo": 0.8}}]}],
             "tracks": [
                 {"id": "drums", "name": "Drums", "groupId": "band", "sends": [0.5, 0.2],
                  "clips": [clip("m-d1", "drums.wav", 0, 8)]},
                 {"id": "bass", "name": "Bass", "groupId": "band", "mixer": {"gain": 0.7, "pan": 0.4},
                  "clips": [clip("m-b1", "bass.wav", 0, 8, gainDb=-6)],
                  "devices": [{"instanceId": "bass-comp", "path": "builtin:compressor", "sidechainTrackId": "drums",
                               "params": {"sidechainOn": 1, "threshold": 0.2}}],
                  "automationEnvelopes": [{"targetId": 1, "target": {"kind": "mixerGain", "owner": {"type": "track", "id": "bass"}},
                                           "interpKind": "linear", "events": [{"time": 0, "value": 0}, {"time": 4, "value": 0.7}]}]},
                 {"id": "keys", "name": "Keys", "kind": "midi", "routing": {"outputType": "main"}, "sends": [0.0, 0.4],
                  "devices": [{"instanceId": "keys-synth", "path": "builtin:analog"}],
                  "midiClips": [{"id": "keys-1", "startBeat": 0, "lengthBeats": 8, "notes": [
                      {"id": "n1", "pitch": 60, "startBeat": 0, "lengthBeats": 1, "velocity": 0.9},
                      {"id": "n2", "pitch": 64, "startBeat": 2, "lengthBeats": 1},
                      {"id": "n3", "pitch": 67, "startBeat": 4, "lengthBeats": 2, "ratchet": 3}]}]},
                 {"id": "verb", "name": "Reverb", "kind": "return", "devices": [{"instanceId": "verb-fx", "path": "builtin:reverb"}]},
                 {"id": "echo", "name": "Echo", "kind": "return", "devices": [{"instanceId": "echo-fx", "path": "builtin:delay"}]}],
             "master": {"mixer": {"gain": 0.8}, "devices": [{"instanceId": "master-lim", "path": "builtin:limiter"}]}}

    latency_tracks = [
        {"id": "lat", "name": "Latency", "clips": [clip("l1", "drums.wav", 0, 4)],
         "devices": [{"instanceId": "lat-dev", "path": latency_plugin, "params": {"Gain": 1}}] if latency_plugin else
                    [{"instanceId": "lat-dev", "path": "builtin:limiter"}]},
        {"id": "plain", "name": "Plain", "clips": [clip("pl1", "drums.wav", 0, 4)], "mixer": {"pan": 1.0}},
        {"id": "src", "name": "Source", "clips": [clip("s1", "bass.wav", 0, 4)],
         "routing": {"outputType": "track:dest", "outputChannel": "postFx"}},
        {"id": "dest", "name": "Dest", "devices": [{"instanceId": "dest-sat", "path": "builtin:saturator", "params": {"drive": 0.6}}]}]
    latency = {"version": 2, "transport": {"bpm": 120, "arrangementBeats": 4, "looping": False}, "tracks": latency_tracks}

    automation = {"version": 2, "transport": {"bpm": 110, "arrangementBeats": 8, "looping": False}, "tracks": [
        {"id": "lead", "name": "Lead", "kind": "midi", "routing": {"outputType": "main"},
         "devices": [{"instanceId": "lead-synth", "path": "builtin:operator"},
                     {"instanceId": "lead-filter", "path": "builtin:auto-filter"}],
         "midiClips": [{"id": "lead-1", "startBeat": 0, "lengthBeats": 8, "notes": [
             {"id": "a%d" % i, "pitch": 57 + (i * 5) % 12, "startBeat": i * 0.5, "lengthBeats": 0.4, "velocity": 0.5 + 0.05 * (i % 8)}
             for i in range(16)],
             "envelopes": [{"targetId": 5, "target": {"kind": "pitchBend", "owner": {"type": "track", "id": "lead"}},
                            "interpKind": "linear", "events": [{"time": 0, "value": 0.5}, {"time": 8, "value": 0.8}]}]}],
         "automationEnvelopes": [
             {"targetId": 2, "target": {"kind": "deviceParam", "owner": {"type": "track", "id": "lead"},
                                        "deviceInstanceId": "lead-filter", "paramId": "cutoff"},
              "interpKind": "linear", "events": [{"time": 0, "value": 0.2}, {"time": 8, "value": 0.9}]},
             {"targetId": 3, "target": {"kind": "mixerPan", "owner": {"type": "track", "id": "lead"}},
              "events": [{"time": 0, "value": 0.1}, {"time": 6, "value": 0.9}]},
             {"targetId": 4, "target": {"kind": "midiCc", "owner": {"type": "track", "id": "lead"}, "cc": 1},
              "interpKind": "stepped", "events": [{"time": 0, "value": 0.0}, {"time": 4, "value": 1.0}]}]},
        {"id": "bell", "name": "Bell", "kind": "midi", "routing": {"outputType": "main"},
         "devices": [{"instanceId": "bell-synth", "path": "builtin:drift"}],
         "midiClips": [{"id": "bell-1", "startBeat": 0, "lengthBeats": 8, "notes": [
             {"id": "b1", "pitch": 72, "startBeat": 0, "lengthBeats": 2},
             {"id": "b2", "pitch": 76, "startBeat": 3, "lengthBeats": 2, "probability": 0.5},
             {"id": "b3", "pitch": 79, "startBeat": 5, "lengthBeats": 2, "velocityDeviation": 0.3}]}]}],
        "master": {"automationEnvelopes": [
            {"targetId": 9, "target": {"kind": "transportBpm"}, "interpKind": "linear",
             "events": [{"time": 0, "value": 0.269}, {"time": 8, "value": 0.35}]},
            {"targetId": 10, "target": {"kind": "mixerGain", "owner": {"type": "master"}},
             "events": [{"time": 0, "value": 1.0}, {"time": 8, "value": 0.5}]}]}}

    stretched = {"version": 2, "transport": {"bpm": 97, "arrangementBeats": 8, "looping": False}, "tracks": [
        {"id": "cx", "name": "Complex", "clips": [clip("cx1", "bass.wav", 0, 4, warped=True, warpMode="complex")]},
        {"id": "tn", "name": "Tones", "clips": [clip("tn1", "pad.wav", 0, 4, warped=True, warpMode="tones")]},
        {"id": "bk", "name": "Bake", "clips": [clip("bk1", "drums.wav", 4, 4, warped=True, warpMode="complex-bake",
                                                   warpMarkers=[{"beatTime": 0, "secTime": 0}, {"beatTime": 4, "secTime": 1.9}])]},
        {"id": "rp", "name": "Repitch", "clips": [clip("rp1", "drums.wav", 0, 8, warped=True,
                                                      warpMarkers=[{"beatTime": 0, "secTime": 0}, {"beatTime": 8, "secTime": 2.0}],
                                                      envelopes=[{"targetId": 20, "target": {"kind": "clipGain"},
                                                                  "events": [{"time": 0, "value": 1.0}, {"time": 8, "value": 0.2}]}])]}]}

    # Groups three levels deep (low inside mid inside top), each with a chain and sends of its own, tracks at every
    # level, a MIDI track in the deepest group, two returns (the second taken before the fader) and a loop.
    nested = {"version": 2, "transport": {"bpm": 124, "arrangementBeats": 8, "looping": True, "loopStartBeat": 2, "loopEndBeat": 6},
              "sendsPre": [False, True],
              "groups": [
                  {"id": "top", "name": "Top", "mixer": {"gain": 0.85, "pan": 0.45}, "sends": [0.3, 0.0],
                   "devices": [{"instanceId": "top-glue", "path": "builtin:glue-compressor", "params": {"threshold": 0.5}}]},
                  {"id": "mid", "name": "Mid", "parentGroupId": "top", "sends": [0.0, 0.35],
                   "devices": [{"instanceId": "mid-eq", "path": "builtin:channel-eq", "params": {"low": 0.7, "mid": 0.35}}]},
                  {"id": "low", "name": "Low", "parentGroupId": "mid", "mixer": {"gain": 0.9}, "sends": [0.25, 0.25],
                   "devices": [{"instanceId": "low-sat", "path": "builtin:saturator", "params": {"drive": 0.4}}],
                   "automationEnvelopes": [{"targetId": 30, "target": {"kind": "mixerPan", "owner": {"type": "group", "id": "low"}},
                                            "interpKind": "linear", "events": [{"time": 0, "value": 0.2}, {"time": 8, "value": 0.8}]}]}],
              "tracks": [
                  {"id": "n-drums", "name": "Drums", "groupId": "low", "sends": [0.4, 0.1], "clips": [clip("n-d1", "drums.wav", 0, 8)]},
                  {"id": "n-keys", "name": "Keys", "kind": "midi", "groupId": "low", "routing": {"outputType": "main"},
                   "devices": [{"instanceId": "n-synth", "path": "builtin:analog", "params": {"cutoff": 0.6}}],
                   "midiClips": [{"id": "n-k1", "startBeat": 0, "lengthBeats": 8, "notes": [
                       {"id": "k%d" % i, "pitch": 60 + (i * 7) % 12, "startBeat": i, "lengthBeats": 0.75, "velocity": 0.7} for i in range(8)]}]},
                  {"id": "n-bass", "name": "Bass", "groupId": "mid", "clips": [clip("n-b1", "bass.wav", 0, 8, gainDb=-4)],
                   "devices": [{"instanceId": "n-comp", "path": "builtin:compressor", "sidechainTrackId": "n-drums",
                                "params": {"sidechainOn": 1, "threshold": 0.3}}]},
                  {"id": "n-pad", "name": "Pad", "groupId": "top", "sends": [0.0, 0.5], "mixer": {"pan": 0.2},
                   "clips": [clip("n-p1", "pad.wav", 2, 6)]},
                  {"id": "n-verb", "name": "Reverb", "kind": "return", "devices": [{"instanceId": "n-verb-fx", "path": "builtin:reverb"}]},
                  {"id": "n-echo", "name": "Echo", "kind": "return", "devices": [{"instanceId": "n-echo-fx", "path": "builtin:echo"}]}],
              "master": {"devices": [{"instanceId": "n-lim", "path": "builtin:limiter"}]}}

    # An External Audio Effect on a track (its hardware send, its return and a latency of its own), a track that
    # monitors its input ("in") and one that plays to hardware outputs: offline none of them hears an input.
    external = {"version": 2, "transport": {"bpm": 120, "arrangementBeats": 4, "looping": False}, "tracks": [
        {"id": "x-ext", "name": "Outboard", "clips": [clip("x-e1", "drums.wav", 0, 4)],
         "devices": [{"instanceId": "x-ext-fx", "path": "builtin:external",
                      "params": {"hwOutStart": 0.0645, "gainTo": 0.4, "mix": 0.5, "latency": 0.3}}]},
        {"id": "x-in", "name": "Monitored", "routing": {"inputChannel": "1/2", "monitor": "in"},
         "clips": [clip("x-i1", "bass.wav", 0, 4)], "devices": [{"instanceId": "x-in-eq", "path": "builtin:eq-three"}]},
        {"id": "x-hw", "name": "Hardware", "routing": {"outputType": "extOut", "outputChannel": "3/4"},
         "clips": [clip("x-h1", "pad.wav", 0, 4)]},
        {"id": "x-plain", "name": "Plain", "clips": [clip("x-p1", "bass.wav", 0, 4, pitchCoarse=7)]}]}

    # An armed track that monitors "auto" and records the master ("resampling"): armed, it hears the master of the
    # block before and sends it on to a return, in a render too.
    armed = {"version": 2, "transport": {"bpm": 120, "arrangementBeats": 4, "looping": False}, "tracks": [
        {"id": "a-src", "name": "Source", "clips": [clip("a-s1", "drums.wav", 0, 2)]},
        {"id": "a-rs", "name": "Resample", "routing": {"inputType": "resampling", "monitor": "auto"}, "sends": [0.5],
         "devices": [{"instanceId": "a-rs-filter", "path": "builtin:auto-filter", "params": {"cutoff": 0.4}}]},
        {"id": "a-verb", "name": "Return", "kind": "return", "devices": [{"instanceId": "a-verb-fx", "path": "builtin:delay"}]}]}

    # The primary plug-in ("editor", loaded before the session) as the master insert behind the insert track, which
    # has no devices of its own.
    insert = {"version": 2, "insertTrackId": "i-ins", "transport": {"bpm": 120, "arrangementBeats": 4, "looping": False},
              "tracks": [
                  {"id": "i-drums", "name": "Drums", "clips": [clip("i-d1", "drums.wav", 0, 4)], "mixer": {"pan": 0.3}},
                  {"id": "i-ins", "name": "Insert", "clips": [clip("i-n1", "bass.wav", 0, 4)]},
                  {"id": "i-pad", "name": "Pad", "devices": [{"instanceId": "i-pad-chorus", "path": "builtin:chorus"}],
                   "clips": [clip("i-p1", "pad.wav", 0, 4)]}]}
    sequence = {"cmd": "set_midi_sequence", "loopBeats": 4, "notes": [
        {"pitch": 48 + (i * 5) % 24, "startBeat": i * 0.5, "lengthBeats": 0.4, "velocity": 0.4 + 0.07 * (i % 8)} for i in range(8)]}
    # The "editor" device inside a track chain: it runs there, never as the master insert, and the master bypass
    # skips it.
    in_chain = {"version": 2, "transport": {"bpm": 120, "arrangementBeats": 4, "looping": False}, "tracks": [
        {"id": "c-drums", "name": "Drums", "clips": [clip("c-d1", "drums.wav", 0, 4)],
         "devices": [{"instanceId": "editor", "path": "builtin:auto-pan"}, {"instanceId": "c-sat", "path": "builtin:saturator"}]},
        {"id": "c-bass", "name": "Bass", "clips": [clip("c-b1", "bass.wav", 0, 4)]}]}

    return [
        ("plain", plain, [
            ("plain-mix", {"cmd": "bounce", "path": "plain-mix.wav"}),
            ("plain-mix-44k-16", {"cmd": "bounce", "path": "plain-mix-44k-16.wav", "sampleRate": 44100, "bitDepth": 16}),
            ("plain-track-b", {"cmd": "bounce", "path": "plain-track-b.wav", "target": "track:b"}),
        ]),
        ("mixed", mixed, [
            ("mixed-mix", {"cmd": "bounce", "path": "mixed-mix.wav", "bitDepth": 32}),
            ("mixed-dry", {"cmd": "bounce", "path": "mixed-dry.wav", "bitDepth": 32, "includeReturnAndMasterFx": False}),
            ("mixed-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "mixed-stems", "stemBaseName": "Song", "bitDepth": 32}),
            ("mixed-tail", {"cmd": "bounce", "path": "mixed-tail.wav", "bitDepth": 32, "startBeats": 4, "lengthBeats": 2, "maxTailSeconds": 2}),
            ("mixed-freeze", {"cmd": "freeze_track", "trackId": "bass", "path": "mixed-freeze-bass.wav"}),
            ("mixed-bip", {"cmd": "bounce_track_in_place", "trackId": "keys", "path": "mixed-bip-keys.wav"}),
        ]),
        ("latency", latency, [
            ("latency-mix", {"cmd": "bounce", "path": "latency-mix.wav", "bitDepth": 32}),
            ("latency-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "latency-stems", "bitDepth": 32}),
            ("latency-freeze", {"cmd": "freeze_track", "trackId": "lat", "path": "latency-freeze.wav"}),
        ]),
        ("automation", automation, [
            ("automation-mix", {"cmd": "bounce", "path": "automation-mix.wav", "bitDepth": 32}),
            ("automation-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "automation-stems", "bitDepth": 32}),
            ("automation-freeze", {"cmd": "freeze_track", "trackId": "lead", "path": "automation-freeze-lead.wav"}),
        ]),
        ("stretched", stretched, [
            ("stretched-mix", {"cmd": "bounce", "path": "stretched-mix.wav", "bitDepth": 32}),
            ("stretched-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "stretched-stems", "bitDepth": 32}),
        ]),
        # Whole-mix renders stream block by block into the file (normalize adds a first pass that only measures);
        # a converted rate, or a tail with normalize or mono, mixes into memory first.
        ("nested", nested, [
            ("nested-mix", {"cmd": "bounce", "path": "nested-mix.wav", "bitDepth": 32}),
            ("nested-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "nested-stems", "bitDepth": 32}),
            ("nested-track-keys", {"cmd": "bounce", "path": "nested-track-keys.wav", "target": "track:n-keys", "bitDepth": 32}),
            ("nested-normalize", {"cmd": "bounce", "path": "nested-normalize.wav", "normalize": True}),
            ("nested-mono", {"cmd": "bounce", "path": "nested-mono.wav", "convertToMono": True, "bitDepth": 32}),
            ("nested-mono-normalize-tail", {"cmd": "bounce", "path": "nested-mono-normalize-tail.wav", "convertToMono": True,
                                            "normalize": True, "maxTailSeconds": 1.5, "bitDepth": 32}),
            ("nested-44k", {"cmd": "bounce", "path": "nested-44k.wav", "sampleRate": 44100, "bitDepth": 32}),
            ("nested-96k-mono-normalize", {"cmd": "bounce", "path": "nested-96k-mono-normalize.wav", "sampleRate": 96000,
                                           "convertToMono": True, "normalize": True}),
            ("nested-16-tpdf", {"cmd": "bounce", "path": "nested-16-tpdf.wav", "bitDepth": 16, "dither": "tpdf"}),
            ("nested-aiff-loop", {"cmd": "bounce", "path": "nested-aiff-loop.aiff", "fileType": "aiff", "renderAsLoop": True}),
            ("nested-stems-mono-normalize", {"cmd": "bounce", "target": "stems", "stemDirectory": "nested-stems-mono",
                                             "convertToMono": True, "normalize": True}),
        ]),
        ("external", external, [
            ("external-mix", {"cmd": "bounce", "path": "external-mix.wav", "bitDepth": 32}),
            ("external-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "external-stems", "bitDepth": 32}),
            ("external-freeze", {"cmd": "freeze_track", "trackId": "x-ext", "path": "external-freeze.wav"}),
        ]),
        ("armed", armed, [
            command({"cmd": "set_input_armed", "armed": True, "trackId": "a-rs"}),
            ("armed-mix", {"cmd": "bounce", "path": "armed-mix.wav", "bitDepth": 32}),
            ("armed-mix-again", {"cmd": "bounce", "path": "armed-mix-again.wav", "bitDepth": 32}),
            command({"cmd": "set_input_armed", "armed": False, "trackId": "a-rs"}),
            ("armed-disarmed", {"cmd": "bounce", "path": "armed-disarmed.wav", "bitDepth": 32}),
        ]),
        ("insert", insert, [
            ("insert-mix", {"cmd": "bounce", "path": "insert-mix.wav", "bitDepth": 32}),
            ("insert-track-ins", {"cmd": "bounce", "path": "insert-track-ins.wav", "target": "track:i-ins", "bitDepth": 32}),
            ("insert-track-drums", {"cmd": "bounce", "path": "insert-track-drums.wav", "target": "track:i-drums", "bitDepth": 32}),
            ("insert-stems", {"cmd": "bounce", "target": "stems", "stemDirectory": "insert-stems", "bitDepth": 32}),
            command({"cmd": "queue_param", "id": "mode", "value": 1.0}),
            command({"cmd": "queue_param", "id": "feedback", "value": 0.8, "sampleOffset": 100}),
            ("insert-queued", {"cmd": "bounce", "path": "insert-queued.wav", "bitDepth": 32}),
            command({"cmd": "set_bypass", "bypass": True}),
            ("insert-bypassed", {"cmd": "bounce", "path": "insert-bypassed.wav", "bitDepth": 32}),
            command({"cmd": "set_bypass", "bypass": False}),
            # An instrument as the primary plug-in plays the primary sequence in place of the mix; a MIDI effect
            # passes the mix and its notes play on the preview voice.
            command(sequence),
            command({"cmd": "load_plugin", "path": "builtin:operator"}),
            ("insert-sequence-operator", {"cmd": "bounce", "path": "insert-sequence-operator.wav", "bitDepth": 32}),
            command({"cmd": "load_plugin", "path": "builtin:chord"}),
            ("insert-sequence-chord", {"cmd": "bounce", "path": "insert-sequence-chord.wav", "bitDepth": 32}),
            ("insert-sequence-freeze", {"cmd": "freeze_track", "trackId": "i-ins", "path": "insert-sequence-freeze.wav"}),
            command({"cmd": "clear_midi_sequence"}),
            command({"cmd": "unload_plugin"}),
        ], [command({"cmd": "load_plugin", "path": "builtin:phaser-flanger"})]),
        ("in-chain", in_chain, [
            ("in-chain-mix", {"cmd": "bounce", "path": "in-chain-mix.wav", "bitDepth": 32}),
            command({"cmd": "set_bypass", "bypass": True}),
            ("in-chain-bypassed", {"cmd": "bounce", "path": "in-chain-bypassed.wav", "bitDepth": 32}),
            command({"cmd": "set_bypass", "bypass": False}),
        ]),
    ]


def command(request):
    """A step that sets something up between renders: its reply must be ok and it writes no file."""
    return (None, request)


def step(host, session, request):
    reply = host.request(request)
    if reply.get("ok"):
        return True
    print("session %s, %s: %s" % (session, request["cmd"], reply.get("error")), file=sys.stderr)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="the build folder holding orvantix-host")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "app", "orvantix-host")
    latency_plugin = os.path.join(build, "test-plugins", "OrvLatency.vst3")
    if not os.path.isdir(latency_plugin):
        print("note: no OrvLatency.vst3 in the build; the latency session uses a limiter", file=sys.stderr)
        latency_plugin = ""

    failures = 0
    with tempfile.TemporaryDirectory(prefix="orvantix-render-check-") as folder:
        make_inputs(folder)
        host = Host(program, folder)
        try:
            for name, doc, renders, *before in sessions(latency_plugin):
                steps_failed = 0
                for _, request in (before[0] if before else []):
                    steps_failed += not step(host, name, request)
                reply = host.request({"cmd": "set_session", "session": doc})
                if steps_failed or not reply.get("ok") or reply.get("dropped") or reply.get("warnings"):
                    print("session %s: %s" % (name, json.dumps(reply)), file=sys.stderr)
                    failures += 1
                    continue
                for label, request in renders:
                    if label is None:
                        failures += not step(host, name, request)
                        continue
                    reply = host.request(request)
                    if not reply.get("ok"):
                        print("render %s: %s" % (label, reply.get("error")), file=sys.stderr)
                        failures += 1
                        continue
                    if not reply.get("peak"):
                        print("render %s: silent" % label, file=sys.stderr)
                        failures += 1
                    for entry in reply.get("files", []):
                        path = entry["path"]
                        with open(path, "rb") as f:
                            digest = hashlib.sha256(f.read()).hexdigest()
                        print("%s  %s" % (digest, os.path.relpath(path, folder)))
        finally:
            host.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
