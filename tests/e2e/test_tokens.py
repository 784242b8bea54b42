"""The page keeps its token across runs of the real window."""

import json
import os
import unittest

import harness


class TokenAcrossRuns(unittest.TestCase):
    def setUp(self):
        self.display = self.enterContext(harness.Display())
        self.home = self.enterContext(harness.Sandbox())
        site = harness.make_page_folder(self.home.path("site"))
        self.server = self.enterContext(harness.PageServer(site, port=harness.DEV_PORT))
        self.config = os.path.join(self.home.app_data_path, "config.json")

    def run_shell(self):
        shell = self.enterContext(harness.Shell(harness.BINARY, self.display, self.home, app_mode="dev"))
        shell.window()
        return shell

    def finish(self, shell):
        self.assertEqual(shell.close(), 0, shell.stderr[-2000:])

    def test_stored_token_survives_a_restart_and_delete_removes_the_file(self):
        token = {"access": "t\u00f6ken-\U0001F511", "expires": 1767225600, "scopes": ["backup", "restore"]}
        shell = self.run_shell()
        self.server.wait_for_page(count=1)
        self.assertIsNone(self.server.call("py_get_token"))
        self.assertFalse(os.path.exists(self.config), "a read must not create the file")
        self.assertIsNone(self.server.call("py_set_token", token))
        self.finish(shell)

        with open(self.config, "rb") as stored:
            text = stored.read()
        self.assertNotIn(b"backup", text, "the token is stored sealed")
        self.assertEqual(list(json.loads(text)), ["salt", "cypher"])

        shell = self.run_shell()
        self.server.wait_for_page(count=2)
        self.assertEqual(self.server.call("py_get_token"), token)
        self.assertIsNone(self.server.call("py_delete_token"))
        self.assertFalse(os.path.exists(self.config))
        self.assertIsNone(self.server.call("py_get_token"))
        self.assertIsNone(self.server.call("py_delete_token"), "a second delete is quiet")
        # A value read back is the one stored, even a member JSON.parse made
        # that an object literal cannot: one named __proto__.
        self.assertEqual(self.server.evaluate("""
            const stored = JSON.parse('{"__proto__": {"nested": [1, "x"]}, "access": "a"}');
            await window.tivax.py_set_token(stored);
            const read = await window.tivax.py_get_token();
            await window.tivax.py_delete_token();
            return [Object.keys(read), JSON.stringify(read) === JSON.stringify(stored),
                    Object.getPrototypeOf(read) === Object.prototype];"""), [["__proto__", "access"], True, True])
        self.finish(shell)

    def test_ui_stays_free_while_keys_are_derived_and_the_last_store_wins(self):
        shell = self.run_shell()
        self.server.wait_for_page(count=1)
        # A cheap call made after a store has started is answered before the
        # store is: the UI thread is not held by the key derivation.
        order = self.server.evaluate("""
            const order = [];
            const store = window.tivax.py_set_token("first").then(() => order.push("store"));
            const cheap = window.tivax.get_user_folder().then(() => order.push("cheap"));
            await Promise.all([store, cheap]);
            return order;
        """)
        self.assertEqual(order, ["cheap", "store"])

        stored = self.server.evaluate("""
            await Promise.all([1, 2, 3, 4, 5].map(n => window.tivax.py_set_token({ n })));
            return await window.tivax.py_get_token();
        """)
        self.assertEqual(stored, {"n": 5})
        self.finish(shell)

    def test_damaged_file_is_reported_to_the_page_and_left_alone(self):
        os.makedirs(self.home.app_data_path, exist_ok=True)
        damaged = b'{\n    "salt": "AAAAAAAAAAAAAAAAAAAAAA==",\n    "cypher": "Z0FBQUFB"\n}'
        with open(self.config, "wb") as out:
            out.write(damaged)
        shell = self.run_shell()
        self.server.wait_for_page(count=1)
        with self.assertRaises(harness.PageError) as failure:
            self.server.call("py_get_token")
        self.assertTrue(str(failure.exception))
        with open(self.config, "rb") as left:
            self.assertEqual(left.read(), damaged)
        self.finish(shell)


if __name__ == "__main__":
    harness.main()
