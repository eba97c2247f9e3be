#!/usr/bin/env python3
"""Who held the core while the road's threads waited for one.

Reads the text of a scheduler trace and sums, for the pool's workers and the engines' calling
threads, the time from the moment each became runnable (woken, or preempted while runnable) to the
moment it ran again, grouped by what held the core at that moment: one of our own threads, an
idle core, or another task (by name and priority). Own threads taking turns on one core mean the
scheduler stacked them there; another task's turns show what the neighbours cost.

    perf sched record -o sched.data -- \\
        build/bench/transcription_road/bench_transcription_road --road WORK MEETING.m4a 8
    perf script -i sched.data -F comm,tid,cpu,time,event,trace > sched.txt
    bench/transcription_road/run_queue_waits.py sched.txt
"""

import collections
import re
import sys

OURS = {"kestu-compute", "bench_transcrip"}
LINE = re.compile(r"\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s+(.*)")
SWITCH = re.compile(r"prev_comm=(.*) prev_pid=(\d+) prev_prio=(\d+) prev_state=(\S+) ==> "
                    r"next_comm=(.*) next_pid=(\d+) next_prio=(\d+)")
WAKING = re.compile(r"comm=(.*) pid=(\d+) prio=(\d+) target_cpu=(\d+)")


def holder(comm, prio):
    if comm in OURS:
        return "ours"
    if comm.startswith("swapper"):
        return "idle"
    return f"{comm}/{prio}"


def main(path):
    running = {}  # cpu -> (comm, prio)
    pending = {}  # tid -> (since, cpu, how)
    waits = collections.defaultdict(list)
    for line in open(path):
        m = LINE.match(line)
        if not m:
            continue
        _, _, cpu, t, event, rest = m.groups()
        cpu, t = int(cpu), float(t)
        if event == "sched:sched_switch":
            pc, pp, _, state, nc, npid, nprio = SWITCH.search(rest).groups()
            running[cpu] = (nc, int(nprio))
            if npid in pending:
                since, target, how = pending.pop(npid)
                moved = "same core" if target == cpu else "moved"
                waits[(how, moved)].append(t - since)
            if state.startswith("R") and pc in OURS:
                pending[pp] = (t, cpu, "preempted by " + holder(nc, nprio))
        elif event == "sched:sched_waking":
            wc, wp, _, target = WAKING.search(rest).groups()
            if wc in OURS and wp not in pending:
                target = int(target)
                comm, prio = running.get(target, ("?", 0))
                pending[wp] = (t, target, "woken beside " + holder(comm, prio))
    total = 0.0
    for (how, moved), ds in sorted(waits.items(), key=lambda kv: -sum(kv[1])):
        ds.sort()
        n = len(ds)
        total += sum(ds)
        print(f"{how:40s} {moved:9s} n={n:7d} total={sum(ds):8.3f} s "
              f"median={ds[n // 2] * 1e6:8.1f} us p90={ds[int(n * 0.9)] * 1e6:8.1f} us")
    print(f"all waits {total:.3f} s")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
