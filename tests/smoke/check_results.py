#!/usr/bin/env python3
"""Checks the two reports of a macOS smoke run: check_results.py <folder> <home> <prod|dev>.

The first run starts with nothing stored, answers every call as the bridge
promises and stores a marker just before the program is told to end; the
second run finds that marker.
"""
import json
import os
import pathlib
import sys

folder, home, mode = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: got {got!r}, wanted {wanted!r}")


first = json.loads((folder / "results-1.json").read_text())
second = json.loads((folder / "results-2.json").read_text())
expect("origin", first["origin"], "tivax://app" if mode == "prod" else "http://127.0.0.1:5173")
expect("bridge present", first["bridge"], True)
# Both origins are secure contexts on the systems the workflow runs; on an
# un-updated macOS 11 the app origin is not (see docs/native-builds.md).
for key in ("secure_context", "crypto_subtle", "random_uuid"):
    expect(key, first.get(key), True)

username = os.environ.get("USERNAME") or os.environ.get("USER")
marker = {"smoke": [1, "two", None]}
wanted_steps = [
    ("py_get_token", None),
    ("get_user_folder", home),
    ("py_getdefaultdir", home),
    ("py_get_username", username),
    ("py_set_token", None),
    ("py_get_token", marker),
    ("py_delete_token", None),
    ("py_get_token", None),
    ("py_delete_token", None),
    ("py_open_fullDiskAccess", None),
    ("py_set_token", None),
]
steps = first.get("steps", [])
expect("number of calls answered", len(steps), len(wanted_steps))
for index, (step, (name, value)) in enumerate(zip(steps, wanted_steps)):
    expect(f"call {index + 1} name", step["name"], name)
    expect(f"call {index + 1} ({name}) answer", (step["ok"], step.get("value", step.get("error"))), (True, value))

expect("token stored before the end, read at the next start", second["steps"][0].get("value"), {"kept": "before the end"})
# Only a hint that the web view took the keyboard: a runner's session may
# never make the app active.
if first.get("has_focus") is not True:
    print(f"::warning::the page did not have the keyboard focus before System Settings opened ({first.get('has_focus')!r})")
if second.get("local_storage_at_start") != "kept":
    print("::warning::local storage written before the end was not there at the next start")

for failure in failures:
    print(failure)
print(f"{mode}: {'FAILED' if failures else 'ok'} ({len(steps)} calls)")
sys.exit(1 if failures else 0)
