#!/usr/bin/env python3
"""The typings package as a page project gets it from the build's tarball.

    types_package_test.py TSC TARBALL

Unpacks the tarball into a project's node_modules as npm does (its files sit
under package/), names the package in tsconfig's "types" as the README says,
and type-checks a page that calls the bridge: proper calls must pass, and
each misuse marked @ts-expect-error must be refused.
"""
import json
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

PACKAGE = "@tivax/bridge-types"

PAGE = """\
import type { JsonValue, TivaxBridge } from '@tivax/bridge-types';

export async function use(bridge: TivaxBridge | undefined = window.tivax): Promise<JsonValue> {
  if (!bridge) return null;
  const folder: string | null = await bridge.choose_folder();
  const { pathdestination } = await bridge.py_dorestoredropboxbtn();
  const home: string = await bridge.get_user_folder();
  await bridge.py_set_token({ folder, pathdestination, home, list: [1, 'two', null, true] });
  // @ts-expect-error: the bridge has no such operation
  await bridge.no_such_operation();
  // @ts-expect-error: py_set_token takes its value
  await bridge.py_set_token();
  // @ts-expect-error: undefined is no JSON value
  await bridge.py_set_token(undefined);
  // @ts-expect-error: only py_set_token takes an argument
  await bridge.get_user_folder(1);
  // @ts-expect-error: a picker may give null
  const chosen: string = await bridge.choose_file_to_exclude();
  // @ts-expect-error: window.tivax is missing outside the shell
  window.tivax.py_get_username();
  // @ts-expect-error: the page cannot replace the bridge
  window.tivax = bridge;
  return [chosen, await bridge.py_get_token()];
}
"""

TSCONFIG = {
    "compilerOptions": {
        "strict": True,
        "noEmit": True,
        "target": "ES2020",
        "module": "ES2020",
        "moduleResolution": "node",
        "lib": ["ES2020", "DOM"],
        "types": [PACKAGE],
    },
    "files": ["src/page.ts"],
}


def main(tsc, tarball):
    with tempfile.TemporaryDirectory() as project:
        root = Path(project)
        installed = root / "node_modules" / PACKAGE
        with tarfile.open(tarball) as archive:
            names = archive.getnames()
            files = sorted(name for name in names if archive.getmember(name).isfile())
            if files != ["package/index.d.ts", "package/package.json"]:
                raise SystemExit(f"{tarball} holds {files}, not package/index.d.ts and package/package.json")
            for member in archive.getmembers():
                if member.isfile():
                    target = installed / Path(member.name).relative_to("package")
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(archive.extractfile(member).read())
        (root / "src").mkdir()
        (root / "src" / "page.ts").write_text(PAGE)
        (root / "tsconfig.json").write_text(json.dumps(TSCONFIG))
        result = subprocess.run([tsc, "--project", str(root / "tsconfig.json")], capture_output=True, text=True)
        if result.returncode != 0:
            raise SystemExit(f"the page does not type-check against {tarball}:\n{result.stdout}{result.stderr}")
    print(f"{PACKAGE} from {Path(tarball).name}: the page type-checks and every misuse is refused")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(f"usage: {sys.argv[0]} TSC TARBALL")
    main(*sys.argv[1:])
