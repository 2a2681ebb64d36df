#!/usr/bin/env python3
"""wrk's report -> the requested figures (rps, p50, p99 in ms), or one line
"INVALID <why>" when the run does not measure what it should: every answer must
be 2xx/3xx with the expected size per request, and no socket may fail.

Usage: wrk_figures.py WRK_OUTPUT [--bytes MIN-MAX] [--resets-after-answer] FIGURE...

--resets-after-answer: a peer that resets each connection after its whole
answer (tinyproxy does, with "Connection: close") makes wrk count a read error
per request; with this option read errors are taken for that, as long as they
are no more than the requests and every answer had the expected size.
"""
import re, sys
path, wanted = sys.argv[1], sys.argv[2:]
low, high = 1024, 2048
if wanted[:1] == ["--bytes"]:
    low, high = (int(x) for x in wanted[1].split("-"))
    wanted = wanted[2:]
resets_after_answer = wanted[:1] == ["--resets-after-answer"]
if resets_after_answer:
    wanted = wanted[1:]
text = open(path).read()
problems = []
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if bad and int(bad.group(1)):
    problems.append(f"{bad.group(1)} answers not 2xx/3xx")
sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
requests = re.search(r"(\d+) requests in", text)
if sockets:
    connect, read, write, timeout = (int(x) for x in sockets.groups())
    if resets_after_answer and requests and read <= int(requests.group(1)):
        read = 0
    if connect or read or write or timeout:
        problems.append(f"socket errors: connect {connect}, read {read}, write {write}, timeout {timeout}")
transferred = re.search(r"requests in [^,]+, ([\d.]+)(B|KB|MB|GB) read", text)
if requests and transferred:
    scale = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}[transferred.group(2)]
    per_request = float(transferred.group(1)) * scale / max(int(requests.group(1)), 1)
    # The body and a head: anything else is not the expected answer.
    if not low <= per_request <= high:
        problems.append(f"{per_request:.0f} bytes read per request (expected {low}-{high})")
rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
if not rate:
    problems.append("no rate in wrk's output")
if problems:
    print("INVALID " + "; ".join(problems).replace(" ", "_"))
    sys.exit(0)
def latency(p):
    m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)" % p, text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
out = []
for figure in wanted:
    if figure == "rps": out.append(f"{float(rate.group(1)):.0f}")
    elif figure == "p50": out.append(f"{latency(50):.2f}")
    elif figure == "p99": out.append(f"{latency(99):.2f}")
print(" ".join(out))
