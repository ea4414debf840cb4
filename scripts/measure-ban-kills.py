#!/usr/bin/env python3
"""Kills the server with SIGKILL while it writes bans, again and again, and
checks what each kill leaves: Bans.json is always a valid ban list, it holds
every ban the server had answered before the kill, and the temporary file a
cut-short write leaves is removed at the next start. Also reports the loop
statistics' longest pass while the bans were written.

Each round starts the server on the file the round before left, types /pban
for fresh addresses at the console as fast as the server takes them, and
kills it after a random time. Loopback only; the server's folder is a scratch
folder removed at the end.

  scripts/measure-ban-kills.py                 # 100 rounds on build/tessark
  scripts/measure-ban-kills.py --rounds 20 --entries 200000 --binary build-rel/tessark
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSWER = re.compile(r"INFO: IP (\d+\.\d+\.\d+\.\d+) has been permanently banned")
REMOVED = re.compile(r"Removed (\d+) unfinished copies of Bans\.json")
LONGEST = re.compile(r"longest ([0-9.]+) ms \(most on the processor ([0-9.]+) ms\)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def flat_world(folder, n=64):
    floor = 60
    column = bytes([0, floor, floor, 0, 0x28, 0x40, 0x67, 0xFF])
    with open(os.path.join(folder, "default.vxl"), "wb") as f:
        f.write(column * (n * n))
    with open(os.path.join(folder, "default.json"), "w") as f:
        json.dump({"map_size": [n, n, 64], "team1_start": [8, 8], "team1_end": [16, 16],
                   "team2_start": [48, 48], "team2_end": [56, 56], "fog_color": [128, 232, 255],
                   "author": "measure"}, f)


def first_list(path, entries):
    bans = [{"Name": f"p{i}", "IP": f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}", "Time": 0.0,
             "Reason": "spam"} for i in range(entries)]
    with open(path, "w") as f:
        json.dump({"Bans": bans}, f, indent=4)
    old = time.time() - 3600
    os.utime(path, (old, old))


def read_list(path):
    """The addresses in the file, or raises when it is not a ban list."""
    with open(path, "rb") as f:
        document = json.loads(f.read().decode("utf-8"))
    if not isinstance(document, dict) or not isinstance(document.get("Bans"), list):
        raise ValueError("no Bans array")
    return {entry.get("IP") for entry in document["Bans"] if isinstance(entry, dict)}


def wait_for(path, pattern, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path, errors="replace") as f:
                if pattern in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tessark"))
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--entries", type=int, default=20000, help="entries in the list at the start")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    random.seed(args.seed)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no server at {args.binary}; build first")

    work = tempfile.mkdtemp(prefix="tessark-ban-kills-")
    try:
        flat_world(work)
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"port": free_port(), "master": 0, "map": ["default"], "loop_stats_interval": 1,
                       "welcome_messages": [], "periodic_messages": []}, f)
        bans_path = os.path.join(work, "Bans.json")
        first_list(bans_path, args.entries)

        answered = set()  # every ban the server answered, over all rounds
        next_address = 0
        lost = invalid = leftovers_seen = leftovers_removed = kills_mid_write = 0
        longest_pass = longest_on_processor = 0.0
        for round_number in range(args.rounds):
            # A list written less than a second ago (by the round before) is
            # read again at every use until its time tells it from a rewrite
            # in the same clock tick: the round starts once it is older.
            time.sleep(max(0.0, os.stat(bans_path).st_mtime + 1.1 - time.time()))
            leftovers = [n for n in os.listdir(work) if n.startswith("Bans.json.tmp.")]
            leftovers_seen += len(leftovers)
            out_path = os.path.join(work, f"out{round_number}")
            with open(out_path, "w") as out, open(os.path.join(work, "err"), "a") as err:
                server = subprocess.Popen([args.binary], cwd=work, stdin=subprocess.PIPE, stdout=out, stderr=err)
            try:
                if not wait_for(out_path, "Server started", 60):
                    sys.exit(f"round {round_number}: the server did not start")
                text = open(out_path, errors="replace").read()
                m = REMOVED.search(text)
                removed = int(m.group(1)) if m else 0
                leftovers_removed += removed
                if removed != len(leftovers) or any(os.path.exists(os.path.join(work, n)) for n in leftovers):
                    print(f"round {round_number}: {len(leftovers)} left over, {removed} removed")
                # Bans typed for a random time, then the kill.
                kill_at = time.time() + random.uniform(0.05, 1.5)
                while time.time() < kill_at:
                    next_address += 1
                    a = next_address
                    line = f"/pban 172.{16 + (a >> 16) % 16}.{(a >> 8) & 255}.{a & 255}\n"
                    server.stdin.write(line.encode())
                    server.stdin.flush()
                    time.sleep(0.005)
                kills_mid_write += any(n.startswith("Bans.json.tmp.") for n in os.listdir(work))
                server.send_signal(signal.SIGKILL)
                server.wait()
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
            text = open(out_path, errors="replace").read()
            answered.update(ANSWER.findall(text))
            for m in LONGEST.finditer(text):
                longest_pass = max(longest_pass, float(m.group(1)))
                longest_on_processor = max(longest_on_processor, float(m.group(2)))
            if os.environ.get("SHOW_STATS"):
                print("".join(l for l in text.splitlines(True) if "Loop over" in l))
            try:
                present = read_list(bans_path)
            except (ValueError, UnicodeDecodeError, json.JSONDecodeError) as e:
                invalid += 1
                print(f"round {round_number}: the file is not a ban list: {e}")
                continue
            missing = answered - present
            if missing:
                lost += len(missing)
                print(f"round {round_number}: {len(missing)} answered bans missing, e.g. {sorted(missing)[:3]}")

        print(f"rounds: {args.rounds}, entries at the start: {args.entries}")
        print(f"bans answered before a kill: {len(answered)}, lost: {lost}")
        print(f"files that were not a valid ban list: {invalid}")
        print(f"kills during a write (a temporary file present): {kills_mid_write}")
        print(f"temporary files left by a kill: {leftovers_seen}, removed at the next start: {leftovers_removed}")
        print(f"longest pass in the loop statistics: {longest_pass:.3f} ms "
              f"(most on the processor: {longest_on_processor:.3f} ms)")
        return 1 if lost or invalid or leftovers_removed != leftovers_seen else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
