#!/usr/bin/env python3
"""Tests of the Windows 7 import check (check_imports.py), run by CTest in the Windows cross build.

  ORVEL_BIN_DIR=<build>/bin ORVEL_PLANTED=<planted .exe> ORVEL_OBJDUMP=<objdump> \
      check_imports_test.py [ShippedPrograms | ShippedManifests | PlantedImports | AllowList]

ShippedPrograms: every .exe and .dll the build ships loads on Windows 7 SP1.
ShippedManifests: every manifest of those lists the supported systems.
PlantedImports: a program with newer imports planted is refused, each import named.
AllowList: how the list is read, on small fixtures.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_imports  # noqa: E402

ALLOW_LIST = os.path.join(HERE, "windows7_imports.txt")
OBJDUMP = os.environ.get("ORVEL_OBJDUMP", "x86_64-w64-mingw32-objdump")
SHIPPED = ("orvel-service.exe", "orvel-vpn.exe", "orvelctl.exe")


def run_cli(*files):
    return subprocess.run(
        [sys.executable, os.path.join(HERE, "check_imports.py"), "--allow", ALLOW_LIST,
         "--objdump", OBJDUMP, *files],
        capture_output=True, text=True)


class ShippedPrograms(unittest.TestCase):
    def test_every_shipped_file_loads_on_windows_7(self):
        bin_dir = os.environ["ORVEL_BIN_DIR"]
        for name in SHIPPED:
            self.assertTrue(os.path.isfile(os.path.join(bin_dir, name)), f"{name} was not built")
        run = run_cli(bin_dir)
        print(run.stdout, run.stderr, sep="")
        self.assertEqual(run.returncode, 0, "a shipped file imports what Windows 7 SP1 lacks")
        for name in SHIPPED:
            self.assertIn(f"{name}: ok", run.stdout)


# The supportedOS ids of the systems the programs support: Windows 7, 8, 8.1, and 10 and 11.
SUPPORTED_OS_IDS = ("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")


class ShippedManifests(unittest.TestCase):
    def test_every_manifest_lists_the_supported_systems(self):
        bin_dir = os.environ["ORVEL_BIN_DIR"]
        with_manifest = []
        for name in sorted(os.listdir(bin_dir)):
            if not name.lower().endswith((".exe", ".dll")):
                continue
            with open(os.path.join(bin_dir, name), "rb") as f:
                data = f.read()
            start = data.find(b"<assembly")
            if start < 0:
                continue
            end = data.find(b"</assembly>", start)
            manifest = data[start:end].decode("utf-8", "replace").lower()
            with_manifest.append(name)
            for os_id in SUPPORTED_OS_IDS:
                with self.subTest(program=name, supported_os=os_id):
                    self.assertIn(f'<supportedos id="{os_id}"/>', manifest)
        for shipped in ("orvel-service.exe", "orvel-vpn.exe", "orvelctl.exe"):
            self.assertIn(shipped, with_manifest)


class PlantedImports(unittest.TestCase):
    def test_each_planted_import_is_refused(self):
        planted = os.environ["ORVEL_PLANTED"]
        allowed = check_imports.read_allow_list(ALLOW_LIST)
        problems = check_imports.check(planted, allowed, OBJDUMP)
        # Exactly the planted ones: the program's other imports (the C runtime's, kernel32's
        # older functions) are Windows 7's. A whole DLL is named with what is taken from it (the
        # import library that brings WaitOnAddress also routes Sleep there).
        cases = [
            ("a newer function of a DLL Windows 7 has", "KERNEL32.dll!GetSystemTimePreciseAsFileTime"),
            ("the per-window DPI call", "USER32.dll!GetDpiForWindow"),
            ("a DLL Windows 7 does not have", "api-ms-win-core-synch-l1-2-0.dll (the whole DLL; "),
        ]
        for what, expected in cases:
            with self.subTest(what):
                self.assertTrue(any(p.startswith(expected) for p in problems), problems)
        self.assertEqual(len(problems), len(cases), problems)
        self.assertIn("WaitOnAddress", problems[-1])

        run = run_cli(planted)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        for _, expected in cases:
            self.assertIn("  " + expected, run.stdout)


class AllowList(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(text)
        try:
            return check_imports.read_allow_list(f.name)
        finally:
            os.unlink(f.name)

    def test_sections_comments_and_case(self):
        allowed = self.read("# c\n[KERNEL32.dll]\nSleep  # old\n\n[user32.DLL]\nShowWindow\n")
        self.assertEqual(allowed, {"kernel32.dll": {"Sleep"}, "user32.dll": {"ShowWindow"}})

    def test_malformed_lists_are_refused(self):
        cases = [
            ("a function before any section", "Sleep\n[KERNEL32.dll]\n"),
            ("two names on a line", "[KERNEL32.dll]\nSleep Beep\n"),
            ("a section without a name", "[]\nSleep\n"),
        ]
        for what, text in cases:
            with self.subTest(what), self.assertRaises(ValueError):
                self.read(text)

    def test_the_repository_list_leaves_out_the_known_newer_functions(self):
        allowed = check_imports.read_allow_list(ALLOW_LIST)
        for dll, function in [("user32.dll", "GetDpiForWindow"),
                              ("user32.dll", "AdjustWindowRectExForDpi"),
                              ("user32.dll", "GetSystemMetricsForDpi"),
                              ("kernel32.dll", "GetSystemTimePreciseAsFileTime")]:
            with self.subTest(function):
                self.assertNotIn(function, allowed.get(dll, set()))
        self.assertNotIn("ucrtbase.dll", allowed)


if __name__ == "__main__":
    unittest.main()
