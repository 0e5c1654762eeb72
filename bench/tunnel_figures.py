#!/usr/bin/env python3
"""Figures for bench/client_tunnel.sh, printed as 'metric value' lines.

  tunnel_figures.py iperf FILE UDP_LEN   one iperf3 -J result: TCP goodput
                                         (gbps, retrans) or UDP delivered
                                         (mbps, loss_pct)
  tunnel_figures.py ping FILE            ping's per-reply times: p50_us,
                                         p99_us, avg_us, loss_pct
  tunnel_figures.py wait T0 SECONDS FILE REGEX
                                         polls FILE every 5 ms until a line
                                         matches REGEX; prints 'secs S', the
                                         time since T0 (seconds since the
                                         epoch), or 'secs NA' after SECONDS

A result that cannot be read gives NA, never a traceback: a failed test shows
as a gap in the table, not as a dead run.
"""
import json
import re
import sys
import time


def percentile(values, q):
    """The nearest-rank percentile q (0..100) of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * q // 100))  # ceil without floats
    return ordered[int(rank) - 1]


def iperf(path, udp_len):
    try:
        with open(path) as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = {}
    end = result.get("end", {})
    udp = result.get("start", {}).get("test_start", {}).get("protocol") == "UDP"
    if "error" in result:
        print("error", result["error"].replace(" ", "_")[:60])
    if not udp:
        received = end.get("sum_received", {})
        sent = end.get("sum_sent", {})
        print("gbps", "%.3f" % (received["bits_per_second"] / 1e9) if received else "NA")
        print("retrans", sent.get("retransmits", "NA"))
        return
    total = end.get("sum", {})
    if not total or not total.get("seconds"):
        print("mbps NA")
        print("loss_pct NA")
        return
    delivered = total["packets"] - total["lost_packets"]
    print("mbps", "%.1f" % (delivered * udp_len * 8 / total["seconds"] / 1e6))
    print("loss_pct", "%.2f" % total["lost_percent"])


def ping(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        text = ""
    times = [float(t) * 1000 for t in re.findall(r"time=([0-9.]+) ms", text)]
    loss = re.search(r"([0-9.]+)% packet loss", text)
    if times:
        print("p50_us", "%.0f" % percentile(times, 50))
        print("p99_us", "%.0f" % percentile(times, 99))
        print("avg_us", "%.0f" % (sum(times) / len(times)))
    else:
        print("p50_us NA")
        print("p99_us NA")
        print("avg_us NA")
    print("loss_pct", loss.group(1) if loss else "NA")


def wait(t0, seconds, path, regex):
    pattern = re.compile(regex)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(path, errors="replace") as f:
                if any(pattern.search(line) for line in f):
                    print("secs", "%.3f" % (time.time() - t0))
                    return
        except OSError:
            pass
        time.sleep(0.005)
    print("secs NA")


def main(argv):
    if len(argv) == 4 and argv[1] == "iperf":
        iperf(argv[2], int(argv[3]))
    elif len(argv) == 3 and argv[1] == "ping":
        ping(argv[2])
    elif len(argv) == 6 and argv[1] == "wait":
        wait(float(argv[2]), float(argv[3]), argv[4], argv[5])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
