#!/usr/bin/env python3
"""Makes the demo store's sounds (8000 Hz, mono, 16 bit): the hold music, the ring-back alert tone and
one second of silence, beside this script (holdmusic.wav, alerttone.wav, 1_second_silence.wav); the
same output every time.

usage: sounds.py
"""
import math
import os
import struct
import sys
import wave

if len(sys.argv) > 1:
    if sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0)
    sys.stderr.write("sounds.py takes no arguments\n" + __doc__.strip().splitlines()[-1] + "\n")
    sys.exit(2)
os.chdir(os.path.dirname(os.path.abspath(__file__)))

RATE = 8000


def write(name, samples):
    with wave.open(name, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b''.join(struct.pack('<h', max(-32767, min(32767, int(round(s))))) for s in samples))


# Ring-back: 425 Hz for 1 s, then 4 s of silence.
write('alerttone.wav', [8000 * math.sin(2 * math.pi * 425 * n / RATE) for n in range(RATE)] + [0] * (4 * RATE))
write('1_second_silence.wav', [0] * RATE)
# Hold music: a slow arpeggio (C major, A minor, F major, G major), each note with a soft attack and decay.
chords = [(261.63, 329.63, 392.00, 523.25), (220.00, 261.63, 329.63, 440.00),
          (174.61, 220.00, 261.63, 349.23), (196.00, 246.94, 293.66, 392.00)]
music = []
for chord in chords:
    for f in chord:
        for n in range(RATE // 2):
            t = n / RATE
            envelope = min(1.0, t / 0.02) * math.exp(-3.0 * t)
            music.append(7000 * envelope * (math.sin(2 * math.pi * f * t) + 0.3 * math.sin(2 * math.pi * 2 * f * t)))
write('holdmusic.wav', music)
