"""The README's table of build settings and the project's CMake cache variables agree: every
name the table gives is a cache variable (a misspelt one only makes CMake warn that it is
unused, and the default is built in), and every setting of the installer that users may set
is in the table.

    /usr/bin/python3 -m unittest -v test_readme_settings      (in tests/docs)
"""

import os
import re
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SKIPPED_DIRS = {".git", ".cache", "dist"}


def readme_settings(readme):
    """The backticked names in the first column of the table under "## Building"."""
    section = re.split(r"(?m)^## Building\n", readme, maxsplit=1)[-1]
    section = re.split(r"(?m)^## ", section, maxsplit=1)[0]
    names = []
    for line in section.splitlines():
        if line.startswith("| `"):
            names += re.findall(r"`([A-Za-z0-9_]+)`", line.split("|")[1])
    return names


def cache_variables(cmake_text):
    """{name: docstring} of every set(NAME ... CACHE TYPE "docstring") in a CMake file."""
    found = {}
    for match in re.finditer(r'\bset\(\s*(\w+)\s(?:[^()"]|"[^"]*")*?\bCACHE\s+\w+\s+"([^"]*)"', cmake_text):
        found[match.group(1)] = match.group(2)
    return found


def project_cache_variables():
    found = {}
    for parent, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                with open(os.path.join(parent, name)) as f:
                    found.update(cache_variables(f.read()))
    return found


class ReadmeSettings(unittest.TestCase):
    def test_parsers_on_small_texts(self):
        cmake = ('set(A "x" CACHE STRING "Doc of A")\n'
                 'set(B "${CMAKE_CURRENT_SOURCE_DIR}/f"\n    CACHE FILEPATH "Doc (of) B")\n'
                 'set(C "not cached")\n')
        self.assertEqual(cache_variables(cmake), {"A": "Doc of A", "B": "Doc (of) B"})
        readme = ("## Building\n\n| Setting | Default |\n|---|---|\n| `A` | `x` |\n| `B`, `C` | y `D` |\n"
                  "\n## Next\n\n| `E` | z |\n")
        self.assertEqual(readme_settings(readme), ["A", "B", "C"])

    def test_readme_and_cmake_agree(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            listed = readme_settings(f.read())
        self.assertTrue(listed, "no settings table under ## Building")
        cached = project_cache_variables()
        unknown = [name for name in listed if name not in cached]
        self.assertEqual(unknown, [], "README names settings that are no CMake cache variable of the project")
        with open(os.path.join(SOURCE_DIR, "environments", "CMakeLists.txt")) as f:
            settings = cache_variables(f.read())
        user_settings = [name for name, doc in settings.items() if not doc.startswith("Test builds only")]
        missing = [name for name in user_settings if name not in listed]
        self.assertEqual(missing, [], "build settings missing from the README's table")


if __name__ == "__main__":
    unittest.main()
