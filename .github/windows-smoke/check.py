"""Checks the smoke page's results: every operation answered as it should,
from the origin the mode serves the page at.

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


expect("the page ran at " + sys.argv[2], results.get("origin") == sys.argv[2])
expect("the bridge is there", results.get("bridge") is True)
expect("get_user_folder is the profile", results["get_user_folder"] == {"ok": True, "value": home})
expect("py_getdefaultdir is the profile", results["py_getdefaultdir"] == {"ok": True, "value": home})
expect("py_get_username is USERNAME", results["py_get_username"] == {"ok": True, "value": expected_user})
expect("py_open_fullDiskAccess fails on Windows", results["py_open_fullDiskAccess"]["ok"] is False
       and "'open'" in results["py_open_fullDiskAccess"]["message"])
expect("no token at first", results["before"] == {"ok": True, "value": None})
expect("the stored token reads back", results["stored"] == {"ok": True, "value": {"access": "smoke", "n": [1, 2, {"deep": True}]}})
expect("py_delete_token answers null", results["py_delete_token"] == {"ok": True, "value": None})
expect("a stored member named __proto__ reads back as a member",
       results.get("proto_member") == [["__proto__", "access"], '{"__proto__":{"x":1},"access":"p"}', True])
expect("no token after the delete", results["after"] == {"ok": True, "value": None})
if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("smoke page: every operation answered as expected")
