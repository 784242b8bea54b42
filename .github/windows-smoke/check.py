"""Checks the smoke page's results: every call answered as it should, in
the order the page makes them, from the origin the mode serves the page at.

    check.py RESULTS.json ORIGIN
"""
import json
import os
import sys

results = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps(results, indent=2))
home = os.environ["USERPROFILE"]
expected_user = os.environ.get("USERNAME") or os.environ.get("USER")
failures = []


def expect(what, condition):
    if not condition:
        failures.append(what)


def fails_without_open(step):
    return step.get("ok") is False and "'open'" in step.get("message", "")


stored = {"access": "smoke", "n": [1, 2, {"deep": True}]}
# (operation, what the page's call must answer: a value, or a test of the step)
wanted_steps = [
    ("get_user_folder", home),
    ("py_getdefaultdir", home),
    ("py_get_username", expected_user),
    ("py_open_fullDiskAccess", fails_without_open),
    ("py_get_token", None),
    ("py_set_token", None),
    ("py_get_token", stored),
    ("py_set_token", None),
    ("py_get_token", {"__proto__": {"x": 1}, "access": "p"}),
    ("py_delete_token", None),
    ("py_get_token", None),
]

expect("the page ran at " + sys.argv[2], results.get("origin") == sys.argv[2])
expect("the bridge is there", results.get("bridge") is True)
steps = results.get("steps", [])
expect(f"{len(wanted_steps)} calls answered, not {len(steps)}", len(steps) == len(wanted_steps))
for number, (step, (name, wanted)) in enumerate(zip(steps, wanted_steps), 1):
    expect(f"call {number} is {name}, not {step.get('name')}", step.get("name") == name)
    if callable(wanted):
        expect(f"call {number} ({name}) answered as expected: {step}", wanted(step))
    else:
        expect(f"call {number} ({name}) answered {wanted!r}: {step}", step == {"name": name, "ok": True, "value": wanted})
expect("a stored member named __proto__ reads back as a member",
       results.get("proto_member") == [["__proto__", "access"], '{"__proto__":{"x":1},"access":"p"}', True])
if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print(f"smoke page: all {len(steps)} calls answered as expected")
