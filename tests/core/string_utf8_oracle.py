"""Checks RovaString's UTF-8 encoder and length against Python's own codec.

Usage: string_utf8_oracle.py PATH_TO_string_utf8_helper
"""
import random
import subprocess
import sys

HELPER = sys.argv[1]
failures = []


def encode(text):
    # Lone surrogates get the plain three-byte form, as the firmware writes them.
    return text.encode("utf-8", "surrogatepass")


def check_push():
    top = 0x10FFFF
    got = subprocess.run([HELPER, "push", "0", "%x" % top], check=True, capture_output=True).stdout
    want = encode("".join(map(chr, range(top + 1))))
    if got == want:
        return
    offset = 0
    for value in range(top + 1):
        piece = encode(chr(value))
        if got[offset:offset + len(piece)] != piece:
            failures.append("push U+%04X: got %s, want %s" % (
                value, got[offset:offset + len(piece)].hex(), piece.hex()))
            return
        offset += len(piece)
    failures.append("push: %d extra bytes at the end" % (len(got) - offset))


def random_text(rng, count):
    # Draw from every encoded length: 1, 2, 3 (surrogates included) and 4 bytes.
    ranges = [(0x01, 0x7F), (0x80, 0x7FF), (0x800, 0xFFFF), (0x10000, 0x10FFFF)]
    return "".join(chr(rng.randint(*rng.choice(ranges))) for _ in range(count))


def check_length():
    rng = random.Random(1606)
    cases = []  # (bytes, expected count or None)
    for _ in range(2000):
        text = random_text(rng, rng.randint(0, 40))
        data = encode(text)
        cases.append((data, len(text)))

        if text and len(encode(text[-1])) > 1:
            # Cut inside the last character: the incomplete tail is not counted.
            cut = rng.randint(1, len(encode(text[-1])) - 1)
            cases.append((data[:-cut], len(text) - 1))

        if text:
            # A stray continuation byte where a character should start.
            at = rng.randint(0, len(text))
            bad = encode(text[:at]) + bytes([rng.randint(0x80, 0xBF)]) + encode(text[at:])
            cases.append((bad, None))
            # A byte with five or more leading ones never starts a character.
            bad = encode(text[:at]) + bytes([rng.randint(0xF8, 0xFF)]) + encode(text[at:])
            cases.append((bad, None))
            # A lead byte followed by a character start instead of a continuation.
            lead = rng.choice([0xC3, 0xE2, 0xF0])
            bad = encode(text[:at]) + bytes([lead]) + b"A" + encode(text[at:])
            cases.append((bad, None))

    stdin = "".join(data.hex() + "\n" for data, _ in cases)
    out = subprocess.run([HELPER, "length"], input=stdin, check=True, capture_output=True, text=True).stdout
    answers = out.split("\n")[:-1]
    if len(answers) != len(cases):
        failures.append("length: %d answers for %d cases" % (len(answers), len(cases)))
        return
    for (data, expected), answer in zip(cases, answers):
        want = "none" if expected is None else str(expected)
        if answer != want:
            failures.append("length of %s: got %s, want %s" % (data.hex(), answer, want))
            if len(failures) > 10:
                return


check_push()
check_length()
for failure in failures:
    print(failure)
print("utf8 oracle: %s" % ("FAILED" if failures else "ok"))
sys.exit(1 if failures else 0)
