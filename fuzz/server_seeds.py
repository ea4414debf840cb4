#!/usr/bin/env python3
"""Writes the seed programs of the server fuzz target (server_fuzz.cpp) into
fuzz/corpus-server: two bytes of set-up (game mode, score limit), then steps
of an operation byte, a peer byte and the operation's arguments."""
import os
import struct

def connect(p, version=3): return bytes([0, p, 3 if version == 3 else 250])
def leave(p): return bytes([1, p])
def raw(p, b): return bytes([4, p, len(b)]) + b
def clock_ms(p, ms): return bytes([5, p]) + struct.pack('<H', (ms << 2 | 1) & 0xffff)
def passes(p, n): return bytes([6, p, n - 1, 128])  # a frame between passes
def role(p, bit): return bytes([8, p, bit])
def backlog(p, n): return bytes([9, p]) + struct.pack('<H', n)
def join(pid, team, name): return bytes([9, pid, team, 0, 2]) + struct.pack('<I', 0) + bytes(3) + name + b'\0'
def chat(pid, text): return bytes([17, pid, 0]) + text + b'\0'
def version(): return bytes([34, ord('a'), 0, 1, 0]) + b'os'
def f(*v): return struct.pack('<' + 'f' * len(v), *v)

seeds = {}
# Two players join opposite teams, aim, fire, hit, throw, chat, build, leave.
s = bytes([0, 3]) + connect(0) + connect(1) + passes(0, 8) + raw(0, version()) + raw(1, version())
s += raw(0, join(0, 0, b'Alpha')) + raw(1, join(1, 1, b'Bravo')) + passes(0, 8) + clock_ms(0, 2000) + passes(0, 4)
s += raw(0, bytes([1]) + f(1, 0, 0)) + raw(0, bytes([0]) + f(5, 5, 57)) + raw(0, bytes([4, 0, 1]))
s += raw(0, bytes([5, 1, 0])) + raw(0, bytes([5, 1, 1])) + passes(0, 2)
s += raw(0, bytes([7, 0, 3])) + clock_ms(0, 1000) + raw(0, bytes([6, 0]) + f(2.5) + f(5, 5, 56) + f(0.5, 0, 0))
s += raw(1, chat(1, b'hello')) + raw(1, chat(1, b'/help')) + raw(0, bytes([8, 0, 10, 20, 30]))
s += raw(0, bytes([7, 0, 1])) + raw(0, bytes([13, 0, 0]) + struct.pack('<iii', 5, 5, 59))
s += passes(0, 8) + clock_ms(0, 6000) + passes(0, 8) + leave(1) + passes(0, 4) + leave(0)
seeds['duel'] = s
# A spectator floods join requests and colours while another plays.
s = bytes([0, 10]) + connect(2) + connect(3) + passes(0, 8)
s += raw(2, join(0, 0, b'Player')) + raw(3, join(1, 255, b'Watcher')) + passes(0, 4)
for i in range(60):
    s += raw(3, join(1, 255, b'Watcher')) + raw(3, bytes([8, 1, i, 0, 0]))
s += passes(0, 4) + raw(3, bytes([5, 0, 1])) + raw(3, bytes([29, 1, 0])) + passes(0, 4) + clock_ms(0, 6000)
s += passes(0, 8)
seeds['spectator-flood'] = s
# Staff commands, a player falling behind, a team change and a match in babel.
s = bytes([2, 1]) + connect(4) + connect(5) + connect(6) + passes(0, 8)
s += raw(4, join(0, 0, b'Guard')) + raw(5, join(1, 1, b'Other')) + raw(6, join(2, 1, b'Third')) + passes(0, 4)
s += role(4, 1) + raw(4, chat(0, b'/kick #1')) + raw(4, chat(0, b'/mute #2')) + raw(4, chat(0, b'/tb'))
s += raw(4, chat(0, b'/ban #2 1 reason')) + raw(6, bytes([29, 2, 0])) + backlog(6, 65535) + passes(0, 2)
s += leave(5) + clock_ms(0, 16000) + passes(0, 8) + connect(5) + passes(0, 8) + leave(4)
seeds['staff'] = s
# Forty peers for thirty-two slots, some with the wrong protocol.
s = bytes([0, 1])
for i in range(40):
    s += connect(i, 3 if i % 7 else 2)
s += passes(0, 8)
for i in range(0, 40, 3):
    s += leave(i)
s += passes(0, 2) + bytes([4, 7, 0]) + raw(8, bytes([200, 1, 2]))
seeds['crowd'] = s

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus-server')
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(data)
