#!/usr/bin/env python3
"""Runs the fleet of scripts/fleet on the hosts it made (f1 .. fN, 10.88.0.I).

Not meant to be started by hand: scripts/fleet makes the namespaces first.

The fleet case runs two rounds.  In each, half of the receivers are
addressees (senders address records to them) and half are bystanders
(addressed by no one; they hear every group packet and heartbeat all the
same); the second round swaps the halves, with the same traffic.  So every
receiver has one round that measures what others' traffic costs it, and
one that measures its own records on top of that.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

RECORD_SMALL = 150
RECORD_LARGE = 1000000


def on(host, cmd):
    return ["ip", "netns", "exec", "f%d" % host] + cmd


def cpu_seconds(pid):
    """CPU time of all of pid's threads, from the scheduler's nanosecond
    accounting (the tick-based counters of /proc/PID/stat are too coarse for
    an idle receiver)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def memory_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out.get("VmRSS", 0), out.get("VmHWM", 0)


def run_measured(cmd, timeout, stdin_path=None, stderr_path=None):
    """Runs cmd to its end (killed after timeout s); returns (status, cpu s)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
    process = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=stderr)
    timer = threading.Timer(timeout, lambda: process.kill())
    timer.start()
    # ip netns exec execs the tool: the child's own usage is the tool's.
    _, status, usage = os.wait4(process.pid, 0)
    timer.cancel()
    process.returncode = os.waitstatus_to_exitcode(status)
    for f in (stdin, stderr):
        if f is not subprocess.DEVNULL:
            f.close()
    return process.returncode, usage.ru_utime + usage.ru_stime


class Receiver:
    def __init__(self, index, host):
        self.index = index
        self.host = host
        self.name = "r%02d" % index
        self.uuid = None
        self.expected = []  # records addressed to it this round


class Fleet:
    def __init__(self, options):
        self.o = options
        self.work = options.work

    # --- receivers ---------------------------------------------------------

    def start_receivers(self, receivers, tag):
        for r in receivers:
            r.out = os.path.join(self.work, "%s-%s.out" % (tag, r.name))
            r.err = os.path.join(self.work, "%s-%s.err" % (tag, r.name))
            r.process = subprocess.Popen(
                on(r.host, [self.o.receive, "--format", "json", "--stats", "--quiet", "--duration",
                            "600", "--id", "10.88.255.255:%d" % r.index]),
                stdout=open(r.out, "wb"), stderr=open(r.err, "wb"))

    def learn_uuids(self, receivers, host):
        """The receivers' uuids from a sender's listing (by their --id)."""
        by_id = {"10.88.255.255:%d" % r.index: r for r in receivers}
        for _ in range(3):
            listing = subprocess.run(
                on(host, [self.o.send, "--list", "--min-receivers", str(len(receivers)),
                          "--wait-receivers", "2.5"]),
                capture_output=True, timeout=30).stdout.decode()
            for line in listing.splitlines():
                m = re.match(r"(\S+) \S+ id (\S+) ", line)
                if m and m.group(2) in by_id:
                    by_id[m.group(2)].uuid = m.group(1)
            if all(r.uuid for r in receivers):
                return
        missing = [r.name for r in receivers if not r.uuid]
        sys.exit("fleet: receivers not heard: %s" % " ".join(missing))

    def sample(self, receivers):
        return {r.name: cpu_seconds(r.process.pid) for r in receivers}

    def stop_receivers(self, receivers):
        for r in receivers:
            r.process.send_signal(signal.SIGTERM)
        for r in receivers:
            try:
                r.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                r.process.kill()
                r.process.wait()
            r.stats = {}
            with open(r.err, "rb") as f:
                for line in f.read().decode(errors="replace").splitlines():
                    m = re.match(r"([a-z_]+) (\d+)$", line)
                    if m:
                        r.stats[m.group(1)] = int(m.group(2))

    def check(self, r):
        """'ok' when r printed exactly its expected records, once each."""
        want = {}
        for record in r.expected:
            want[record] = want.get(record, 0) + 1
        got = {}
        with open(r.out, "rb") as f:
            for line in f.read().split(b"\n")[:-1]:
                text = json.loads(line)["text"]
                got[text] = got.get(text, 0) + 1
        if got == want:
            return "ok"
        missing = [k for k, n in want.items() for _ in range(n - got.get(k, 0))]
        extra = [k for k, n in got.items() for _ in range(n - want.get(k, 0))]
        sys.stderr.write("fleet: %s missed %s; got unexpected %s; its counters: %s\n" % (
            r.name, [k[:40] for k in missing[:3]], [k[:40] for k in extra[:3]],
            {k: v for k, v in r.stats.items() if v}))
        return "missing %d extra %d" % (len(missing), len(extra))

    # --- senders -----------------------------------------------------------

    def idle_senders(self, hosts, seconds):
        """CPU s per second of a sender that only hears heartbeats, per host."""
        results = {}

        def one(host):
            _, cpu = run_measured(on(host, [self.o.send, "--list", "--wait-receivers",
                                            str(seconds)]), seconds + 20)
            results[host] = cpu / seconds

        threads = [threading.Thread(target=one, args=(h,)) for h in hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def send_jobs(self, jobs):
        """Runs each sender's jobs (one after the other per sender, the
        senders side by side); returns per sender host its totals."""
        totals = {}
        lock = threading.Lock()

        def run_sender(host, host_jobs):
            total = {"cpu": 0.0, "requests": 0, "resent": 0, "failed": 0, "payloads": 0}
            for n, job in enumerate(host_jobs):
                err = os.path.join(self.work, "send-f%d-%d.err" % (host, n))
                cmd = [self.o.send, "--quiet", "--min-receivers", str(len(job["to"])),
                       "--wait-receivers", "10", "--linger", "1.5", "--via", job["via"],
                       "--repeat-last", str(self.o.repeat_last)]
                for uuid in job["to"]:
                    cmd += ["--to", uuid]
                cmd += job["args"]
                status, cpu = run_measured(on(host, cmd), 120, job.get("stdin"), err)
                with open(err) as f:
                    summary = f.read()
                m = re.search(r"payloads (\d+).*requests received (\d+), packets resent (\d+)",
                              summary)
                total["cpu"] += cpu
                if status != 0 or not m:
                    total["failed"] += 1
                    sys.stderr.write("fleet: sender f%d job %d: %s\n" % (host, n, summary[-300:]))
                    continue
                total["payloads"] += int(m.group(1))
                total["requests"] += int(m.group(2))
                total["resent"] += int(m.group(3))
            with lock:
                totals[host] = total

        threads = [threading.Thread(target=run_sender, args=(h, j)) for h, j in jobs.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return totals

    def small_records(self, path, label, count):
        """count one-line records of RECORD_SMALL bytes, unique by label."""
        lines = []
        for i in range(count):
            head = "%s %04d " % (label, i)
            lines.append(head + "x" * (RECORD_SMALL - len(head)))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return lines

    def large_record(self, path, label):
        head = label + " "
        text = head + ("0123456789" * (RECORD_LARGE // 10 + 1))[:RECORD_LARGE - len(head)]
        with open(path, "w") as f:
            f.write(text)
        return text

    def impair(self, hosts, percent):
        permille = int(percent * 10 + 0.5)
        for host in hosts:
            rules = """table netdev kesp_fleet {
  chain arrive {
    type filter hook ingress device "eth0" priority 0;
    ip protocol udp numgen random mod 1000 < %d counter drop
  }
}
""" % permille
            subprocess.run(on(host, ["nft", "-f", "-"]), input=rules.encode(), check=True)

    # --- the fleet case ----------------------------------------------------

    def plan_round(self, tag, addressees, sender_hosts, small_count, big):
        """Jobs per sender host: two addressees by group, one by unicast (small
        records), one 1 MB record (group from even senders, unicast from odd).
        Returns the jobs and the group payload bytes (all copies)."""
        jobs = {}
        group_bytes = 0
        a = addressees
        for k, host in enumerate(sender_hosts):
            host_jobs = []
            to = [a[(2 * k) % len(a)], a[(2 * k + 1) % len(a)]]
            path = os.path.join(self.work, "%s-f%d-group" % (tag, host))
            lines = self.small_records(path, "%s f%d group" % (tag, host), small_count)
            for r in to:
                r.expected += lines
            group_bytes += len(to) * small_count * RECORD_SMALL
            host_jobs.append({"to": [r.uuid for r in to], "via": "group", "stdin": path,
                              "args": ["--rate", "100"]})
            r = a[(2 * k + 2) % len(a)]
            path = os.path.join(self.work, "%s-f%d-unicast" % (tag, host))
            lines = self.small_records(path, "%s f%d unicast" % (tag, host), small_count)
            r.expected += lines
            host_jobs.append({"to": [r.uuid], "via": "unicast", "stdin": path,
                              "args": ["--rate", "100"]})
            for b in range(big):
                r = a[(k + 3 + b) % len(a)]
                via = "group" if k % 2 == 0 else "unicast"
                path = os.path.join(self.work, "%s-f%d-large%d" % (tag, host, b))
                r.expected.append(self.large_record(path, "%s f%d large %d %s" % (tag, host, b, via)))
                if via == "group":
                    group_bytes += RECORD_LARGE
                args = ["--file", path]
                # 40000-byte packets cross 1500-byte frames as 28 fragments,
                # and at 1 % frame loss the system's reassembly loses a
                # quarter of them, faster than repairs come: to a host behind
                # a lossy link a sender cuts packets that fit the frames.
                if r.host in self.loss_hosts:
                    args += ["--slice-size", "1400"]
                host_jobs.append({"to": [r.uuid], "via": via, "args": args})
            jobs[host] = host_jobs
        return jobs, group_bytes

    def fleet(self):
        o = self.o
        receiver_hosts = list(range(1, (o.receivers + 1) // 2 + 1))
        sender_hosts = list(range(o.hosts - o.senders + 1, o.hosts + 1))
        loss_hosts = receiver_hosts[:o.loss_hosts]
        self.loss_hosts = loss_hosts
        receivers = [Receiver(i + 1, receiver_hosts[i // 2]) for i in range(o.receivers)]
        print("fleet: %d hosts, %d receivers on f%d-f%d, %d senders on f%d-f%d, "
              "%.0f %% loss arriving at f%s" %
              (o.hosts, len(receivers), receiver_hosts[0], receiver_hosts[-1], len(sender_hosts),
               sender_hosts[0], sender_hosts[-1], o.loss, ",f".join(map(str, loss_hosts))))
        self.impair(loss_hosts, o.loss)
        halves = [receivers[0::2], receivers[1::2]]
        rows = {r.name: {"host": r.host} for r in receivers}
        sender_rows = {h: {"idle": [], "cpu": 0.0, "requests": 0, "resent": 0, "failed": 0}
                       for h in sender_hosts}
        failures = 0
        for round_index, tag in enumerate(["A", "B"]):
            addressees = halves[round_index]
            started = time.monotonic()
            for r in receivers:
                r.uuid = None
                r.expected = []
            self.start_receivers(receivers, tag)
            self.learn_uuids(receivers, sender_hosts[0])
            before = self.sample(receivers)
            idle = self.idle_senders(sender_hosts, o.idle)
            after_idle = self.sample(receivers)
            for h, v in idle.items():
                sender_rows[h]["idle"].append(v)
            jobs, group_bytes = self.plan_round(tag, addressees, sender_hosts, o.small, o.big)
            totals = self.send_jobs(jobs)
            time.sleep(0.5)
            after = self.sample(receivers)
            memory = {r.name: memory_kib(r.process.pid) for r in receivers}
            self.stop_receivers(receivers)
            for h, t in totals.items():
                for key in ("cpu", "requests", "resent", "failed"):
                    sender_rows[h][key] += t[key]
                failures += t["failed"]
            for r in receivers:
                own = r in addressees
                row = rows[r.name]
                verdict = self.check(r)
                if verdict != "ok":
                    failures += 1
                own_group = sum(len(x) for x in r.expected) if own else 0
                key = "own" if own else "others"
                row[key] = {
                    "idle": after_idle[r.name] - before[r.name],
                    "cpu": after[r.name] - after_idle[r.name],
                    "rss": memory[r.name][0], "hwm": memory[r.name][1],
                    "requests": r.stats.get("requests_sent", 0),
                    "for_others": r.stats.get("payloads_for_others", 0),
                    "delivered": r.stats.get("records_delivered", 0),
                    "own_bytes": sum(len(x) for x in r.expected),
                    "others_bytes": group_bytes - min(own_group, group_bytes),
                    "check": verdict,
                }
            print("round %s: %d addressees, group payload bytes %.1f MB, %.1f s" %
                  (tag, len(addressees), group_bytes / 1e6, time.monotonic() - started))
        self.print_fleet(rows, sender_rows, loss_hosts)
        return failures

    def print_fleet(self, rows, sender_rows, loss_hosts):
        print()
        print("Per receiver: 'others' = the round it was addressed by no one, 'own' = the round")
        print("it was addressed (its records on top of the same traffic of others).  CPU in ms")
        print("over the traffic; own_extra = own - others; us/MB = per MB of records.")
        print("%-4s %-4s %9s %9s %10s %9s %9s %8s %8s %8s %8s %6s %6s %s" % (
            "rcv", "host", "oth_ms", "oth_MB", "oth_us/MB", "own_ms", "own_MB", "extra_ms",
            "own_us/MB", "rss_oth", "rss_own", "req_o", "req_a", "delivery"))
        sums = {"oth_ms": 0, "oth_mb": 0, "extra_ms": 0, "own_mb": 0, "req_o": 0, "req_o_lossless": 0, "n": 0}
        for name in sorted(rows):
            row = rows[name]
            o, a = row["others"], row["own"]
            oth_mb = o["others_bytes"] / 1e6
            own_mb = a["own_bytes"] / 1e6
            extra = max(a["cpu"] - o["cpu"], 0.0)
            lossy = "*" if row["host"] in loss_hosts else ""
            print("%-4s %-4s %9.1f %9.1f %10.0f %9.1f %9.1f %8.1f %9.0f %8d %8d %6d %6d %s" % (
                name, "f%d%s" % (row["host"], lossy), o["cpu"] * 1e3, oth_mb,
                o["cpu"] * 1e6 / max(oth_mb, 1e-9), a["cpu"] * 1e3, own_mb, extra * 1e3,
                extra * 1e6 / max(own_mb, 1e-9), o["rss"], a["rss"], o["requests"],
                a["requests"], "%s/%s" % (o["check"], a["check"])))
            sums["oth_ms"] += o["cpu"] * 1e3
            sums["oth_mb"] += oth_mb
            sums["extra_ms"] += extra * 1e3
            sums["own_mb"] += own_mb
            sums["req_o"] += o["requests"]
            if not lossy:
                sums["req_o_lossless"] += o["requests"]
            sums["n"] += 1
        others_per_mb = sums["oth_ms"] * 1e3 / max(sums["oth_mb"], 1e-9)
        own_per_mb = sums["extra_ms"] * 1e3 / max(sums["own_mb"], 1e-9)
        print("(* 1 % loss arriving; rss in KiB; req_o/req_a = requests sent as bystander /")
        print("   as addressee; delivery = exact-once check as bystander / as addressee)")
        print("all receivers: others' traffic %.0f us/MB, own records %.0f us/MB, ratio %.3f" %
              (others_per_mb, own_per_mb, others_per_mb / max(own_per_mb, 1e-9)))
        print("requests sent while addressed by no one: %d, of them %d from hosts without loss"
              " (the others: first packets lost on the way, before a payload shows whose it is)"
              % (sums["req_o"], sums["req_o_lossless"]))
        idle = [v for row in rows.values() for v in (row["others"]["idle"], row["own"]["idle"])]
        print("receiver idle (heartbeats only): %.2f ms CPU per second on average" %
              (sum(idle) * 1e3 / len(idle) / self.o.idle))
        print()
        print("Per sender: heartbeat = CPU per second of a sender hearing only heartbeats;")
        print("cpu = its sending runs (both rounds); requests received and packets resent.")
        print("%-5s %12s %9s %9s %9s %7s" % ("host", "hb_ms/s", "cpu_ms", "requests", "resent",
                                           "failed"))
        for h in sorted(sender_rows):
            s = sender_rows[h]
            print("%-5s %12.2f %9.1f %9d %9d %7d" % (
                "f%d" % h, sum(s["idle"]) * 1e3 / len(s["idle"]), s["cpu"] * 1e3, s["requests"],
                s["resent"], s["failed"]))

    # --- the sweep ---------------------------------------------------------

    def traffic_window(self, receivers, sender_host, addressees, count, size, rate):
        """`count` generated group records of `size` bytes to each addressee,
        `rate` a second; returns (receiver CPU s, group bytes, seconds)."""
        before = self.sample(receivers)
        started = time.monotonic()
        cmd = [self.o.send, "--quiet", "--min-receivers", str(len(addressees)), "--linger", "0.5",
               "--count", str(count), "--size", str(size), "--rate", str(rate)]
        for r in addressees:
            cmd += ["--to", r.uuid]
        err = os.path.join(self.work, "sweep.err")
        status, _ = run_measured(on(sender_host, cmd), 120, None, err)
        seconds = time.monotonic() - started
        after = self.sample(receivers)
        if status != 0:
            with open(err) as f:
                sys.exit("fleet: sweep sender failed: " + f.read())
        return ({r.name: after[r.name] - before[r.name] for r in receivers},
                count * size * len(addressees), seconds)

    def sweep(self):
        o = self.o
        print("Cost per receiver against the number of receivers (two per host, one sender;")
        print("each of the first two receivers gets %d group records of %d bytes at %d/s):" %
              (o.sweep_count, o.sweep_size, o.sweep_rate))
        print("%-4s %13s %14s %13s %12s %12s %12s" % (
            "N", "idle_ms/s", "sender_hb_ms/s", "bystander_ms", "group_MB", "us/MB_others",
            "addressee_ms"))
        sender_host = o.hosts
        for n in o.sweep_receivers:
            receivers = [Receiver(i + 1, i // 2 + 1) for i in range(n)]
            self.start_receivers(receivers, "sweep%d" % n)
            self.learn_uuids(receivers, sender_host)
            before = self.sample(receivers)
            short = self.idle_senders([sender_host], o.idle)[sender_host] * o.idle
            after = self.sample(receivers)
            # A second, three times longer run: the difference leaves out the
            # sender's start-up and its learning each receiver once.
            long = self.idle_senders([sender_host], 3 * o.idle)[sender_host] * 3 * o.idle
            hb = (long - short) / (2 * o.idle)
            idle = sum(after[r.name] - before[r.name] for r in receivers) / n / o.idle
            addressees = receivers[:2]
            cpu, group_bytes, _ = self.traffic_window(receivers, sender_host, addressees,
                                                      o.sweep_count, o.sweep_size, o.sweep_rate)
            bystanders = receivers[2:]
            by_ms = sum(cpu[r.name] for r in bystanders) / len(bystanders) * 1e3
            ad_ms = sum(cpu[r.name] for r in addressees) / len(addressees) * 1e3
            self.stop_receivers(receivers)
            print("%-4d %13.2f %14.2f %13.1f %12.2f %12.0f %12.1f" % (
                n, idle * 1e3, hb * 1e3, by_ms, group_bytes / 1e6,
                by_ms * 1e3 / (group_bytes / 1e6), ad_ms))
        print()
        print("Cost per receiver when every receiver is addressed (%d group records of %d bytes"
              % (o.sweep_all_count, o.sweep_size))
        print("each, %d/s per receiver, side by side): the group traffic grows with N." %
              o.sweep_all_rate)
        print("%-4s %14s %12s %16s" % ("N", "group_rec/s", "receiver_%", "us/record_heard"))
        for n in o.sweep_receivers:
            receivers = [Receiver(i + 1, i // 2 + 1) for i in range(n)]
            self.start_receivers(receivers, "all%d" % n)
            self.learn_uuids(receivers, sender_host)
            cpu, _, seconds = self.traffic_window(receivers, sender_host, receivers,
                                                  o.sweep_all_count, o.sweep_size,
                                                  o.sweep_all_rate)
            self.stop_receivers(receivers)
            mean = sum(cpu.values()) / n
            heard = n * o.sweep_all_count
            print("%-4d %14.0f %12.2f %16.1f" % (n, heard / seconds, mean * 100 / seconds,
                                                 mean * 1e6 / heard))
        n = min(20, max(o.sweep_receivers))
        print()
        print("Cost per bystander against the group traffic (%d receivers, records of %d bytes"
              % (n, o.sweep_size))
        print("to two addressees; CPU share of one core over the sending time):")
        print("%-10s %10s %12s %14s %14s" % ("rate/s", "group_MB/s", "bystander_%",
                                             "addressee_%", "us/MB_others"))
        receivers = [Receiver(i + 1, i // 2 + 1) for i in range(n)]
        self.start_receivers(receivers, "rate")
        self.learn_uuids(receivers, sender_host)
        for rate in o.sweep_rates:
            count = int(rate * o.sweep_seconds)
            cpu, group_bytes, seconds = self.traffic_window(receivers, sender_host,
                                                            receivers[:2], count, o.sweep_size,
                                                            rate)
            by = sum(cpu[r.name] for r in receivers[2:]) / (n - 2)
            ad = sum(cpu[r.name] for r in receivers[:2]) / 2
            print("%-10d %10.2f %12.2f %14.2f %14.0f" % (
                rate, group_bytes / 1e6 / seconds, by * 100 / seconds, ad * 100 / seconds,
                by * 1e6 / (group_bytes / 1e6)))
        print()
        print("Others' records against own records of the same size (the same %d receivers, one"
              % n)
        print("addressee; CPU per record heard by a bystander / delivered to the addressee):")
        print("%-9s %8s %8s %13s %13s %8s" % ("size", "records", "rate/s", "bystander_us",
                                            "addressee_us", "ratio"))
        for size, count, rate in o.sweep_sizes:
            cpu, _, _ = self.traffic_window(receivers, sender_host, receivers[:1], count, size,
                                            rate)
            by = sum(cpu[r.name] for r in receivers[1:]) / (n - 1) / count
            ad = cpu[receivers[0].name] / count
            print("%-9d %8d %8d %13.1f %13.1f %8.3f" % (size, count, rate, by * 1e6, ad * 1e6,
                                                      by / max(ad, 1e-12)))
        self.stop_receivers(receivers)
        return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--receive", required=True)
    p.add_argument("--send", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--max-hosts", type=int, required=True)
    p.add_argument("--hosts", type=int, default=30)
    p.add_argument("--receivers", type=int, default=40)
    p.add_argument("--senders", type=int, default=10)
    p.add_argument("--loss-hosts", type=int, default=5)
    p.add_argument("--sweep", action="store_true")
    p.add_argument("--quick", action="store_true")
    o = p.parse_args()
    o.loss = 1.0
    # A one-packet record lost on the way is lost for good: on the lossy
    # links the senders repeat the last packet, as a deployment would.
    o.repeat_last = 2
    o.idle = 3.0
    o.small = 200
    o.big = 1
    o.sweep_receivers = [5, 10, 20, 40]
    o.sweep_count, o.sweep_size, o.sweep_rate = 300, 1000, 100
    o.sweep_rates = [100, 400, 1600]
    o.sweep_seconds = 4
    o.sweep_sizes = [(150, 2000, 500), (40000, 400, 100), (1000000, 15, 5)]
    o.sweep_all_count, o.sweep_all_rate = 50, 10
    if o.quick:
        o.hosts, o.receivers, o.senders, o.loss_hosts = 4, 4, 2, 1
        o.idle, o.small = 1.0, 40
        o.sweep_receivers = [4]
        o.sweep_count, o.sweep_rates, o.sweep_seconds = 50, [200], 1
        o.sweep_sizes = [(150, 100, 200), (1000000, 2, 5)]
        o.sweep_all_count = 5
    if o.hosts > o.max_hosts or (o.receivers + 1) // 2 + o.senders > o.hosts:
        sys.exit("fleet: %d hosts (at most %d) cannot hold %d receivers (two a host) and %d "
                 "senders" % (o.hosts, o.max_hosts, o.receivers, o.senders))
    fleet = Fleet(o)
    failures = fleet.sweep() if o.sweep else fleet.fleet()
    if not o.sweep:
        print("fleet: %s" % ("every record delivered exactly once to its addressee and no one else"
                             if failures == 0 else "%d failure(s)" % failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
