"""Reference calendar for the datetime tests.

Prints one line per case: timestamp year month day hour minute second weekday
(weekday 1 = Monday). Deterministic: a fixed seed plus the calendar's edges.
"""
import calendar
import datetime
import random

UTC = datetime.timezone.utc


def line(ts):
    dt = datetime.datetime.fromtimestamp(ts, tz=UTC)
    # Cross-check the reverse direction with a second implementation.
    assert calendar.timegm(dt.timetuple()) == ts
    return f"{ts} {dt.year} {dt.month} {dt.day} {dt.hour} {dt.minute} {dt.second} {dt.isoweekday()}"


def stamp(year, month, day, hour=0, minute=0, second=0):
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))


cases = set()
# Every day of the clock's century, at a time of day that walks the whole day.
for n in range(36525):
    day = datetime.date(2000, 1, 1) + datetime.timedelta(days=n)
    cases.add(stamp(day.year, day.month, day.day) + (n * 7919) % 86400)
# Month and year boundaries, leap days included, one second either side.
for year in range(2000, 2100):
    for month in range(1, 13):
        start = stamp(year, month, 1)
        cases.update((start - 1, start, start + 1))
        last = calendar.monthrange(year, month)[1]
        cases.add(stamp(year, month, last, 23, 59, 59))
    if calendar.isleap(year):
        cases.update((stamp(year, 2, 28, 23, 59, 59), stamp(year, 2, 29), stamp(year, 2, 29, 23, 59, 59)))
cases.update((stamp(2099, 12, 31, 23, 59, 59), 0, 86399, 86400, 951782400, 4102444799))
# Random instants over the century and over the rest of the 32-bit range.
rng = random.Random(20240229)
for _ in range(5000):
    cases.add(rng.randrange(stamp(2000, 1, 1), stamp(2100, 1, 1)))
for _ in range(1000):
    cases.add(rng.randrange(0, 2**32))

for ts in sorted(cases):
    print(line(ts))
