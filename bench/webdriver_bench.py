#!/usr/bin/env python3
"""What a page test waits for through WebKitWebDriver: New Session until the
first command has answered, and a find-and-click round trip.

usage: /usr/bin/python3 bench/webdriver_bench.py <automation build's tivax-preview> [sessions] [clicks]

Runs in a private Xvfb as the page test does (tests/automation); run it in
a network namespace of its own on a shared machine. Each of `sessions`
sessions (5 unless given) times New Session plus the first command (the
page's title), then `clicks` (100) rounds of finding #greet by CSS and
clicking it; then as many New Sessions for a program that cannot start
(no page folder), until the driver refuses them. Prints the median and the
slowest of each."""
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "automation"))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
import harness  # noqa: E402
import test_webdriver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    harness.BINARY = str(Path(sys.argv[1]).resolve())
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    clicks = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    run = test_webdriver.Run()
    starts, rounds, refusals = [], [], []
    try:
        for _ in range(sessions):
            started = time.perf_counter()
            driver = run.session()
            driver.get(test_webdriver.APP)
            assert driver.title == "Driven page"
            starts.append(time.perf_counter() - started)
            try:
                for _ in range(clicks):
                    started = time.perf_counter()
                    driver.find_element(By.CSS_SELECTOR, "#greet").click()
                    rounds.append(time.perf_counter() - started)
            finally:
                driver.quit()
        run.exit_statuses(sessions)
        # A program that cannot start: how soon the driver refuses the session.
        for _ in range(sessions):
            started = time.perf_counter()
            try:
                run.session(page=run.sandbox.path("no-such-page"))
                raise SystemExit("a start without a page folder was not refused")
            except WebDriverException:
                refusals.append(time.perf_counter() - started)
    finally:
        run.stop()
    print(f"New Session to first command (loading the page): median {statistics.median(starts) * 1000:.0f} ms, "
          f"slowest {max(starts) * 1000:.0f} ms over {sessions} sessions")
    print(f"find and click: median {statistics.median(rounds) * 1000:.1f} ms, "
          f"slowest {max(rounds) * 1000:.1f} ms over {len(rounds)} rounds")
    print(f"New Session refused for a program that cannot start: median {statistics.median(refusals) * 1000:.0f} ms, "
          f"slowest {max(refusals) * 1000:.0f} ms over {sessions} sessions")


if __name__ == "__main__":
    main()
