#!/usr/bin/env python3
"""`krthost serve` under what a site box meets over months: kill -9 at random
moments, a data directory that goes away, many devices with line faults,
hostile clients on the HTTP port, a broker that comes and goes.

Each case prints its figures and fails on the first broken promise. The
short versions run in CTest; the long ones are in the README.

Every wait is bounded; what a case starts it stops.
Usage: reliability_e2e.py CASE --krthost PATH --sim PATH --plugin PATH [--long]
"""
import datetime
import json
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_e2e import (DEFAULT_ALARMS, DEFAULT_RULES, Failure, Host, Simulator, expect, run_main,  # noqa: E402
                      scenario_with, wait_for)
import mqtt_e2e  # noqa: E402

TOKEN = "reliability-token-0123456789"
ALARM_SETS = [DEFAULT_ALARMS, DEFAULT_ALARMS[1:], DEFAULT_ALARMS[:2], [], DEFAULT_ALARMS[2:]]


def http_get(port, path, token=TOKEN, timeout=3.0):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 headers={"Authorization": "Bearer " + token} if token else {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def devices(port):
    status, body = http_get(port, "/api/devices")
    expect(status == 200, "/api/devices answered %d" % status)
    return {d["name"]: d for d in json.loads(body)}


def metric(port, name):
    status, body = http_get(port, "/metrics")
    expect(status == 200, "/metrics answered %d" % status)
    total = 0.0
    for line in body.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            total += float(line.rsplit(" ", 1)[1])
    return total


def proc_status(pid, field):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def detail(port, name):
    status, body = http_get(port, "/api/devices/" + name)
    expect(status == 200, "/api/devices/%s answered %d" % (name, status))
    return json.loads(body)


def site_with_http(run, devs, **extra):
    port = mqtt_e2e.free_port()
    return run.site(devs, http={"listen": "127.0.0.1:%d" % port, "token": TOKEN}, **extra), port


def wait_http(host, port):
    def up():
        expect(host.proc.poll() is None, "krthost serve exited with %s" % host.proc.returncode)
        try:
            return http_get(port, "/healthz", timeout=1)[0] == 200
        except OSError:
            return False
    wait_for("the HTTP port", up)


def advancing(port, before, names, what):
    """Every device in `names` polled since `before` (a devices() result)."""
    now = devices(port)
    stuck = [n for n in names if now[n]["last_poll"] is None or now[n]["last_poll"] == before[n]["last_poll"]]
    expect(not stuck, "%s: devices whose last poll did not advance: %r" % (what, stuck))
    return now


# ------------------------------------------------------------- durability

def case_kill_loop(run):
    kills = 20 if run.opts.long else 4
    seed = int(time.time())
    rng = random.Random(seed)
    scenario = scenario_with(run, "alarms.json", ALARM_SETS)
    site = run.site([{"id": i, "name": "dev-%d" % i, "scenario": scenario, "config": DEFAULT_RULES,
                      "interval_ms": 100} for i in range(1, 9)])
    committed_total = 0
    lost = 0
    newest = {}
    for k in range(kills + 1):
        if os.path.exists(run.path("events.ndjson")):
            os.remove(run.path("events.ndjson"))
        host = Host(run, site)
        try:
            if newest:
                def restored():
                    ev = [e for e in host.events() if e["event"] == "state" and e.get("restored")]
                    return ev if len({e["id"] for e in ev}) == len(newest) else None
                for e in wait_for("the restored state of every device", restored):
                    expect(e["restored_at"] == newest[e["id"]],
                           "after kill %d: %s restored %s, its newest row is %s" % (
                               k, e["device"], e["restored_at"], newest[e["id"]]))
            if k == kills:
                break
            time.sleep(rng.uniform(0.3, 2.5))
        finally:
            host.stop(signal.SIGKILL if k < kills else signal.SIGTERM)
        committed = {(e["id"], e["taken_at"]) for e in host.events() if e["event"] == "committed"}
        if not os.path.exists(run.path("data/krthost.db")):
            expect(not committed, "after kill %d: rows reported committed, no database" % (k + 1))
            continue
        expect(run.query("PRAGMA integrity_check")[0][0] == "ok", "after kill %d: integrity check failed" % (k + 1))
        if not run.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'snapshots'"):
            # Killed before the store had made its tables: nothing can have
            # been committed.
            expect(not committed, "after kill %d: rows reported committed, no table" % (k + 1))
            continue
        rows = set(run.query("SELECT device_id, taken_at FROM snapshots"))
        missing = committed - rows
        lost += len(missing)
        committed_total += len(committed)
        expect(not missing, "after kill %d: committed rows missing: %r" % (k + 1, sorted(missing)[:5]))
        dup = run.query("SELECT device_id, key, desc, COUNT(*) FROM alarms WHERE cleared_at IS NULL "
                        "GROUP BY device_id, key, desc HAVING COUNT(*) > 1")
        expect(not dup, "after kill %d: alarm instances with two open rows: %r" % (k + 1, dup))
        newest = {d: t for d, t in run.query(
            "SELECT device_id, taken_at FROM snapshots s WHERE rowid = (SELECT rowid FROM snapshots "
            "WHERE device_id = s.device_id ORDER BY taken_at DESC, rowid DESC LIMIT 1)")}
    rows_total = run.query("SELECT COUNT(*) FROM snapshots")[0][0]
    alarm_rows = run.query("SELECT COUNT(*) FROM alarms")[0][0]
    print("kill_loop: seed %d, %d kills, %d snapshot rows written (%d reported committed), %d alarm rows, "
          "%d rows lost" % (seed, kills, rows_total, committed_total, alarm_rows, lost))


def case_disk_trouble(run):
    # Sixteen fast devices fill the writer's queue (10,000 writes) in a few
    # seconds once the database cannot be written.
    names = ["dev-%d" % i for i in range(1, 17)]
    scenario = scenario_with(run, "alarms.json", ALARM_SETS)
    site, port = site_with_http(run, [{"id": i, "name": n, "scenario": scenario, "config": DEFAULT_RULES,
                                       "interval_ms": 10} for i, n in enumerate(names, 1)])
    host = Host(run, site)
    data = run.path("data")
    try:
        wait_http(host, port)
        wait_for("committed rows", lambda: sum(e["event"] == "committed" for e in host.events()) >= 50)
        rows_before = metric(port, "krthost_history_rows_total")
        # The directory goes and a file takes its place: even root cannot
        # create the database there.
        os.rename(data, data + ".away")
        with open(data, "w", encoding="utf-8") as f:
            f.write("not a directory\n")
        t0 = time.monotonic()
        before = devices(port)
        wait_for("history errors", lambda: metric(port, "krthost_history_errors_total") >= 3, timeout=10)
        wait_for("dropped writes", lambda: metric(port, "krthost_history_dropped_total") > 0, timeout=60)
        rss_full = proc_status(host.proc.pid, "VmRSS")
        depth = metric(port, "krthost_history_queue_depth")
        expect(depth <= 10000, "queue depth %d over its bound" % depth)
        time.sleep(3)
        before = advancing(port, before, names, "while the disk fails")
        rss_later = proc_status(host.proc.pid, "VmRSS")
        expect(rss_later - rss_full < 4096, "resident memory grew from %d to %d kB with the queue full" % (
            rss_full, rss_later))
        expect(metric(port, "krthost_history_queue_depth") <= 10000, "queue over its bound")
        failing_for = time.monotonic() - t0
        with open(run.path("serve.err"), encoding="utf-8") as f:
            err_lines = [line for line in f if "history" in line and "cannot open" in line]
        expect(len(err_lines) == 1, "%d 'cannot open' lines in %.0f s, expected one a minute:\n%s" % (
            len(err_lines), failing_for, "".join(err_lines[:5])))
        errors = metric(port, "krthost_history_errors_total")
        dropped = metric(port, "krthost_history_dropped_total")
        # The disk is back: writing resumes into the same database.
        os.remove(data)
        os.rename(data + ".away", data)
        mark = len(host.events())
        wait_for("commits again", lambda: sum(e["event"] == "committed" for e in host.events()[mark:]) >= 50,
                 timeout=30)
        wait_for("the queue drained", lambda: metric(port, "krthost_history_queue_depth") < 500, timeout=30)
        rows_after = metric(port, "krthost_history_rows_total")
        expect(rows_after > rows_before, "no rows written after the disk came back")
        advancing(port, before, names, "after the disk came back")
        expect(run.query("PRAGMA integrity_check")[0][0] == "ok", "integrity check failed")
    finally:
        if os.path.isfile(data):
            os.remove(data)
        if os.path.isdir(data + ".away") and not os.path.exists(data):
            os.rename(data + ".away", data)
        rc = host.stop()
    expect(rc == 0, "exit status %d" % rc)
    print("disk_trouble: failing %.0f s: %d errors counted, %d writes dropped, 1 log line, resident memory "
          "%d kB with the queue full, %d kB %.0f s later; rows %d before, %d after" % (
              failing_for, errors, dropped, rss_full, rss_later, 3, rows_before, rows_after))


# ------------------------------------------------------- fault isolation

FAULT_KINDS = [
    ("no_reply", {"no_reply": True}),
    ("truncate", {"truncate": 9}),
    ("garbage", {"garbage": "00FF7E31", "bad_checksum": True}),
    ("bad_checksum", {"bad_checksum": True}),
    ("rtn", {"rtn": 4}),
    ("disconnect", {"disconnect": True}),
]
BAD = ("failed", "timeout", "line_lost", "line_down")


def faulty_scenario(run, name, effect, every, first):
    doc = json.loads(subprocess.run([run.opts.sim, "--print-default-scenario"], capture_output=True,
                                    text=True).stdout)
    # One fault a window of `every` polls: 0x44 is asked once a poll.
    doc["faults"] = [dict(cid2="0x44", skip=first + k * every, count=1, **effect) for k in range(200)]
    return run.write(name, doc)


def case_fault_isolation(run):
    seconds = 600 if run.opts.long else 30
    interval = 500
    devs, healthy, faulty = [], [], {}
    sims = []
    try:
        for i in range(1, 65):
            name = "dev-%02d" % i
            d = {"id": i, "name": name, "config": DEFAULT_RULES, "interval_ms": interval}
            if i % 3 == 0:
                kind, effect = FAULT_KINDS[(i // 3) % len(FAULT_KINDS)]
                scen = faulty_scenario(run, "fault-%d.json" % i, effect, 5 + i % 4, 2 + i % 5)
                if kind == "disconnect":
                    # A peer that closes: a simulator process on TCP.
                    sims.append(Simulator(run.opts.sim, scenario=scen))
                    d["tcp"] = sims[-1].where
                else:
                    d["scenario"] = scen
                faulty[name] = kind
            else:
                d["simulate"] = True
                healthy.append(name)
            devs.append(d)
        site, port = site_with_http(run, devs, defaults={"plugin": run.opts.plugin, "reply_timeout_ms": 200,
                                                         "byte_timeout_ms": 100})
        host = Host(run, site)
        try:
            wait_http(host, port)
            wait_for("every device polled", lambda: all(d["last_poll"] for d in devices(port).values()))
            # Resident memory rises for the first two or three minutes (the
            # SQLite page caches and the allocator's per-thread arenas
            # filling) and is flat after that: the long run measures from
            # there.
            time.sleep(180 if run.opts.long else 10)
            warm = devices(port)
            t0 = time.monotonic()
            warm_counts = {n: detail(port, n)["counters"]["polls"] for n in warm}
            rss0 = proc_status(host.proc.pid, "VmRSS")
            threads0 = proc_status(host.proc.pid, "Threads")
            before = warm
            rss_max = rss0
            threads_max = threads0
            while time.monotonic() - t0 < seconds:
                time.sleep(2)
                before = advancing(port, before, list(warm), "at %.0f s" % (time.monotonic() - t0))
                rss_max = max(rss_max, proc_status(host.proc.pid, "VmRSS"))
                threads_max = max(threads_max, proc_status(host.proc.pid, "Threads"))
            span = time.monotonic() - t0
            end = {n: detail(port, n) for n in warm}
            rss1 = proc_status(host.proc.pid, "VmRSS")
            threads1 = proc_status(host.proc.pid, "Threads")
        finally:
            rc = host.stop()
        expect(rc == 0, "exit status %d" % rc)
    finally:
        for s in sims:
            s.close()
    expected = span * 1000 / interval
    slow = {}
    for name in healthy:
        c = end[name]["counters"]
        done = c["polls"] - warm_counts[name]
        bad = sum(c["outcomes"][o] for o in BAD)
        if done < 0.9 * expected - 1 or bad:
            slow[name] = (done, bad)
    expect(not slow, "healthy devices off their interval (polls, bad) in %.0f s, %.0f expected: %r" % (
        span, expected, slow))
    not_recovered = {}
    faults_seen = 0
    for name, kind in faulty.items():
        recent = [p["outcome"] for p in end[name]["polls"]]
        bad = sum(end[name]["counters"]["outcomes"][o] for o in BAD)
        faults_seen += bad
        pairs = [a for a, b in zip(recent, recent[1:]) if a in BAD and b in BAD]
        # A return code the device takes as an answer spoils no poll.
        if pairs or end[name]["comm_lost"] or (recent and recent[-1] in BAD and recent[-2:-1] == recent[-1:]):
            not_recovered[name] = (kind, recent)
    expect(not not_recovered, "faulty devices that did not recover at their next poll: %r" % not_recovered)
    expect(faults_seen > 0, "no fault spoiled a poll: the faults did not apply")
    growth = rss1 - rss0
    # The writer's and the reader's SQLite page caches (2 MiB each) may
    # still be filling after a short warm-up; a leak grows past them.
    expect(growth < 6144, "resident memory grew %d kB (from %d kB)" % (growth, rss0))
    # The poll pool grows when faults on several lines overlap and shrinks
    # again when its threads idle; a leak would climb past a few.
    expect(threads_max <= threads0 + 8 and threads1 <= threads0 + 4,
           "threads %d after warm-up, %d at most, %d at the end" % (threads0, threads_max, threads1))
    print("fault_isolation: %d devices (%d healthy, %d faulty) for %.0f s: healthy polls within 10%% of %.0f, "
          "%d faulted polls each followed by a good one; resident memory %d kB after warm-up, %d kB at the "
          "end (max %d), threads %d after warm-up, %d at most, %d at the end" % (
              len(warm), len(healthy), len(faulty), span, expected, faults_seen, rss0, rss1, rss_max,
              threads0, threads_max, threads1))


# ------------------------------------------------------------ hostile HTTP

AUTH = "Authorization: Bearer " + TOKEN + "\r\n"


def req(line, headers="", body=b"", auth=True):
    head = line + "\r\nHost: x\r\n" + (AUTH if auth else "") + headers + "\r\n"
    return head.encode("latin-1") + body


# (what, bytes): each goes on a connection of its own; the answer must be
# 4xx, or the connection closed without one.
def bad_requests():
    big = "x" * 20000
    table = [
        ("empty line", b"\r\n\r\n"),
        ("no target", b"GET\r\n\r\n"),
        ("no version", b"GET /\r\n\r\n"),
        ("bad version", req("GET /api/devices HTTP/9.9", auth=False)),
        ("version garbage", req("GET /api/devices HTTP/1.x", auth=False)),
        ("double blank", req("GET  /api/devices  HTTP/1.1", auth=False)),
        ("binary line", b"\x00\x01\x02\x03\xff\xfe\r\n\r\n"),
        ("lf only", b"GET /api/devices HTTP/1.1\n\n"),
        ("unknown method", req("BREW /api/devices HTTP/1.1")),
        ("post", req("POST /api/devices HTTP/1.1", "Content-Length: 5\r\n") + b"hello"),
        ("put", req("PUT /api/devices HTTP/1.1", "Content-Length: 0\r\n")),
        ("delete", req("DELETE /api/devices/dev-01 HTTP/1.1")),
        ("options", req("OPTIONS * HTTP/1.1")),
        ("connect", req("CONNECT 127.0.0.1:22 HTTP/1.1")),
        ("trace", req("TRACE / HTTP/1.1")),
        ("absolute target", req("GET http://evil.invalid/ HTTP/1.1")),
        ("long target", req("GET /" + big + " HTTP/1.1")),
        ("long query", req("GET /api/alarms?" + "a" * 9000 + " HTTP/1.1")),
        ("huge header", req("GET /api/devices HTTP/1.1", "X-Big: " + big + "\r\n")),
        ("many headers", req("GET /api/devices HTTP/1.1", "X-A: b\r\n" * 4000)),
        ("header without colon", req("GET /api/devices HTTP/1.1", "NoColonHere\r\n", auth=False)),
        ("obs fold", req("GET /api/devices HTTP/1.1", "X-A: b\r\n  folded\r\n", auth=False)),
        ("bad content length", req("GET /api/devices HTTP/1.1", "Content-Length: abc\r\n")),
        ("negative content length", req("GET /api/devices HTTP/1.1", "Content-Length: -5\r\n")),
        ("two content lengths", req("GET /api/devices HTTP/1.1", "Content-Length: 1\r\nContent-Length: 2\r\n") + b"ab"),
        ("huge content length", req("POST /api/devices HTTP/1.1", "Content-Length: 99999999999\r\n")),
        ("body too large", req("POST /api/devices HTTP/1.1", "Content-Length: 1000000\r\n") + b"z" * 300000),
        ("chunked", req("POST /api/devices HTTP/1.1", "Transfer-Encoding: chunked\r\n") + b"ffffffff\r\nabc"),
        ("expect continue", req("POST /api/devices HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 10\r\n")),
        ("traversal", req("GET /../../etc/passwd HTTP/1.1")),
        ("traversal in device", req("GET /api/devices/../../../etc/shadow HTTP/1.1")),
        ("encoded dots", req("GET /api/devices/%2e%2e/%2e%2e/etc/passwd HTTP/1.1")),
        ("encoded slash", req("GET /api/devices/dev-01%2fsnapshot HTTP/1.1")),
        ("backslash", req("GET /api/devices/..%5c..%5cetc HTTP/1.1")),
        ("bad percent", req("GET /api/devices/%zz HTTP/1.1")),
        ("encoded nul", req("GET /api/devices/dev-01%00 HTTP/1.1")),
        ("raw nul", b"GET /api/dev\x00ices HTTP/1.1\r\nHost: x\r\n" + AUTH.encode() + b"\r\n"),
        ("control byte", b"GET /api/dev\x07ices HTTP/1.1\r\nHost: x\r\n" + AUTH.encode() + b"\r\n"),
        ("not utf-8 path", b"GET /api/devices/\xc3\x28 HTTP/1.1\r\nHost: x\r\n" + AUTH.encode() + b"\r\n"),
        ("encoded not utf-8", req("GET /api/devices/%ff%fe HTTP/1.1")),
        ("not utf-8 query", b"GET /api/alarms?device=\xff HTTP/1.1\r\nHost: x\r\n" + AUTH.encode() + b"\r\n"),
        ("unknown device", req("GET /api/devices/no-such-room HTTP/1.1")),
        ("unknown device snapshot", req("GET /api/devices/no-such-room/snapshot HTTP/1.1")),
        ("unknown path", req("GET /api/nothing HTTP/1.1")),
        ("unknown subpath", req("GET /api/devices/dev-01/secrets HTTP/1.1")),
        ("limit zero", req("GET /api/alarms?limit=0 HTTP/1.1")),
        ("limit text", req("GET /api/alarms?limit=abc HTTP/1.1")),
        ("limit huge", req("GET /api/alarms?limit=99999999999999999999 HTTP/1.1")),
        ("limit negative", req("GET /api/devices/dev-01/history?limit=-1 HTTP/1.1")),
        ("unknown parameter", req("GET /api/alarms?evil=1 HTTP/1.1")),
        ("repeated parameter", req("GET /api/alarms?state=all&state=all HTTP/1.1")),
        ("bad state", req("GET /api/alarms?state=drop%20table HTTP/1.1")),
        ("bad since", req("GET /api/devices/dev-01/history?since=yesterday HTTP/1.1")),
        ("bad field", req("GET /api/devices/dev-01/history?field=../../x HTTP/1.1")),
        ("alarms of unknown device", req("GET /api/alarms?device=nobody HTTP/1.1")),
        ("no token", req("GET /api/devices HTTP/1.1", auth=False)),
        ("wrong token", req("GET /api/devices HTTP/1.1", "Authorization: Bearer wrong-token-0123456789\r\n",
                            auth=False)),
        ("token prefix", req("GET /metrics HTTP/1.1", "Authorization: Bearer " + TOKEN[:-1] + "\r\n", auth=False)),
        ("token longer", req("GET /metrics HTTP/1.1", "Authorization: Bearer " + TOKEN + "x\r\n", auth=False)),
        ("empty bearer", req("GET /metrics HTTP/1.1", "Authorization: Bearer \r\n", auth=False)),
        ("basic scheme", req("GET /metrics HTTP/1.1", "Authorization: Basic " + TOKEN + "\r\n", auth=False)),
        ("token in query", req("GET /api/devices?token=" + TOKEN + " HTTP/1.1", auth=False)),
        ("not utf-8 token", b"GET /metrics HTTP/1.1\r\nAuthorization: Bearer \xff\xfe\r\n\r\n"),
    ]
    return table


def exchange(port, data, timeout=4.0):
    """Sends `data`, returns the status (0 when closed without an answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the host closed while the rest was sent
        got = b""
        end = time.monotonic() + timeout
        try:
            while b"\r\n" not in got and time.monotonic() < end:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            raise Failure("no answer and not closed within %.0f s" % timeout)
        except ConnectionResetError:
            return 0
    if not got:
        return 0
    expect(got.startswith(b"HTTP/1."), "answer %r" % got[:60])
    return int(got.split(b" ", 2)[1])


def _probe(port, stop, worst, count, failures):
    while not stop.is_set():
        t = time.monotonic()
        try:
            if http_get(port, "/healthz", token=None, timeout=5)[0] != 200:
                failures.value += 1
        except OSError:
            failures.value += 1
        worst.value = max(worst.value, time.monotonic() - t)
        count.value += 1
        stop.wait(0.05)


class Probe:
    """GET /healthz every 50 ms from a process of its own (the attack's
    threads share this one's interpreter lock), with its worst latency."""

    def __init__(self, port):
        self.stop = multiprocessing.Event()
        self._worst = multiprocessing.Value("d", 0.0)
        self._count = multiprocessing.Value("i", 0)
        self._failures = multiprocessing.Value("i", 0)
        self.proc = multiprocessing.Process(target=_probe, args=(port, self.stop, self._worst, self._count,
                                                                 self._failures), daemon=True)
        self.proc.start()

    worst = property(lambda self: self._worst.value)
    count = property(lambda self: self._count.value)
    failures = property(lambda self: self._failures.value)

    def close(self):
        self.stop.set()
        self.proc.join(timeout=10)


def case_hostile_http(run):
    names = ["dev-%02d" % i for i in range(1, 5)]
    site, port = site_with_http(run, [{"id": i, "name": n, "simulate": True, "config": DEFAULT_RULES,
                                       "interval_ms": 200} for i, n in enumerate(names, 1)])
    host = Host(run, site)
    pid = host.proc.pid
    probe = None
    socks = []
    try:
        wait_http(host, port)
        wait_for("every device polled", lambda: all(d["last_poll"] for d in devices(port).values()))
        threads0, fds0 = proc_status(pid, "Threads"), open_fds(pid)
        probe = Probe(port)
        before = devices(port)
        answers = {}
        table = bad_requests()
        for what, data in table:
            try:
                status = exchange(port, data)
            except (Failure, OSError) as e:
                raise Failure("%s: %s" % (what, e))
            expect(status == 0 or 400 <= status < 500, "%s: answered %d" % (what, status))
            answers[what] = status
            expect(host.proc.poll() is None, "krthost died on %s" % what)
        before = advancing(port, before, names, "after the bad requests")

        # Slow clients: 40 that trickle a request a byte at a time, and 40
        # that send nothing; none may hold the others up.
        def trickle():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    for b in req("GET /api/devices HTTP/1.1"):
                        s.send(bytes([b]))
                        time.sleep(0.2)
            except OSError:
                pass  # closed by the host: what it should do
        started = time.monotonic()
        tricklers = [threading.Thread(target=trickle, daemon=True) for _ in range(40)]
        for t in tricklers:
            t.start()
        for _ in range(40):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        for t in tricklers:
            t.join(timeout=30)
        expect(time.monotonic() - started < 10, "the host kept trickling clients for %.0f s" % (
            time.monotonic() - started))
        for s in socks:
            s.close()
        socks.clear()

        # Thousands of connections at once.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
        peak_fds = peak_threads = 0
        for _ in range(2000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
            if len(socks) % 200 == 0:
                peak_fds = max(peak_fds, open_fds(pid))
                peak_threads = max(peak_threads, proc_status(pid, "Threads"))
        for _ in range(10):
            time.sleep(0.2)
            peak_fds = max(peak_fds, open_fds(pid))
            peak_threads = max(peak_threads, proc_status(pid, "Threads"))
        status, _ = http_get(port, "/api/devices", timeout=3)
        expect(status == 200, "a client among 2000 connections answered %d" % status)
        before = advancing(port, before, names, "with 2000 connections open")
        for s in socks:
            s.close()
        socks.clear()
        time.sleep(3)
        fds1 = open_fds(pid)
        probe.close()
        advancing(port, before, names, "after the attack")
        expect(not probe.failures, "%d probes failed" % probe.failures)
        expect(probe.worst < 1.0, "/healthz took %.2f s during the attack" % probe.worst)
        expect(peak_threads <= threads0 + 2, "threads went from %d to %d" % (threads0, peak_threads))
        expect(peak_fds <= fds0 + 512 + 16, "open fds went from %d to %d" % (fds0, peak_fds))
        expect(fds1 <= fds0 + 4, "open fds %d after the attack, %d before" % (fds1, fds0))
    finally:
        if probe:
            probe.close()
        for s in socks:
            s.close()
        rc = host.stop()
    expect(rc == 0, "exit status %d" % rc)
    closed = sum(1 for v in answers.values() if v == 0)
    print("hostile_http: %d kinds of bad request (%d answered 4xx, %d closed), 40 trickling and 40 silent "
          "clients, 2000 connections at once; /healthz worst %.3f s over %d probes; threads %d -> peak %d, "
          "fds %d -> peak %d -> %d" % (len(answers), len(answers) - closed, closed, probe.worst, probe.count,
                                        threads0, peak_threads, fds0, peak_fds, fds1))


# ------------------------------------------------------------ broker loss

def case_broker_flap(run):
    seconds = 60 if run.opts.long else 20
    port = mqtt_e2e.free_port()
    conf = run.write("broker.conf", "listener %d 127.0.0.1\nallow_anonymous true\npersistence true\n"
                                    "persistence_location %s/\nautosave_interval 1\nlog_dest none\n" % (
                                        port, run.tmp.name))
    scenario = scenario_with(run, "alarms.json", ALARM_SETS)
    names = ["dev-%d" % i for i in range(1, 5)]
    site, http_port = site_with_http(
        run, [{"id": i, "name": n, "scenario": scenario, "config": DEFAULT_RULES, "interval_ms": 200}
              for i, n in enumerate(names, 1)],
        mqtt={"broker": "127.0.0.1:%d" % port, "client_id": "flap-site", "keepalive_s": 5})
    prefix = "krthost/flap-site"
    broker = subprocess.Popen([mqtt_e2e.BROKER, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sub = host = None
    flaps = 0
    downs = []  # (stopped, started again), wall clock: a lost event is placed among them
    try:
        wait_for("the broker to listen", lambda: mqtt_e2e.accepts(port), timeout=10)
        # A persistent session: what the broker takes while the subscriber
        # reconnects is kept for it.
        sub = mqtt_e2e.Subscriber(port, prefix, extra=("-c", "-i", "flap-sub"))
        time.sleep(0.5)
        host = Host(run, site)
        wait_http(host, http_port)
        wait_for("online", lambda: sub.first(prefix + "/status", lambda s: s == "online"))
        t0 = time.monotonic()
        polls0 = {n: detail(http_port, n)["counters"]["polls"] for n in names}
        before = devices(http_port)
        while time.monotonic() - t0 < seconds:
            time.sleep(2)
            stopped = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
            mqtt_e2e.stop_process(broker)
            flaps += 1
            before = advancing(http_port, before, names, "broker down")
            time.sleep(1.5)
            broker = subprocess.Popen([mqtt_e2e.BROKER, "-c", conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            wait_for("the broker back", lambda: mqtt_e2e.accepts(port), timeout=10)
            downs.append((stopped, datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]))
            before = advancing(http_port, before, names, "broker back")
        polls = {n: detail(http_port, n)["counters"]["polls"] - polls0[n] for n in names}
        span = time.monotonic() - t0

        def made():
            return [e for e in host.events() if e["event"] in ("raised", "cleared")]

        def received():
            return [(t.split("/")[-2], json.loads(p)) for t, p in sub.since() if t.endswith("/alarm")]

        def all_there(sent):
            want = {(e["device"], e["event"], e["key"], e["desc"], e["raised_at"]) for e in sent}
            made_at = {(e["device"], e["event"], e["key"], e["desc"], e["raised_at"]): e["time"] for e in sent}

            def missing():
                return want - {(d, m["event"], m["key"], m["desc"], m["raised_at"]) for d, m in received()}
            try:
                # The host reconnects within its back-off (a few seconds here).
                wait_for("every alarm event at the subscriber", lambda: not missing(), timeout=40)
            except Failure:
                lost = sorted(missing())
                raise Failure("%d of %d alarm events never reached the subscriber, e.g. %r made at %r; broker "
                              "down (stopped, back): %r" % (len(lost), len(want), lost[:3],
                                                            [made_at[k] for k in lost[:3]], downs))
            return want
        # With the broker back: what was made while it flapped arrives, then
        # a clean stop delivers the rest.
        all_there(made())
        rc = host.stop()
        expect(rc == 0, "exit status %d" % rc)
        sent = made()
        want = all_there(sent)
        got = received()
        by_key = {}
        for d, m in got:
            by_key.setdefault((d, m["event"], m["key"], m["desc"], m["raised_at"]), []).append(m)
        extra = set(by_key) - want
        expect(not extra, "events the host did not make: %r" % sorted(extra)[:5])
        dup = 0
        for ms in by_key.values():
            expect(all(m == ms[0] for m in ms), "a duplicate with other content: %r" % ms)
            dup += len(ms) - 1
        expected = span * 1000 / 200
        slow = {n: polls[n] for n in names if polls[n] < 0.9 * expected - 1}
        expect(not slow, "devices off their interval in %.0f s (%.0f polls expected): %r" % (span, expected, slow))
        print("broker_flap: %d flaps in %.0f s, %d alarm events made, %d received (%d duplicates with the same "
              "content, none lost)" % (flaps, span, len(sent), len(got), dup))
    finally:
        if host:
            host.stop(signal.SIGKILL)
        if sub:
            sub.close()
        mqtt_e2e.stop_process(broker)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_main(CASES, extra=[("--long", {"action": "store_true",
                                                "help": "the long version (see the README)"})]))
