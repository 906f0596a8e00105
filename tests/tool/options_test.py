# SPDX-License-Identifier: MIT
"""Every option of the velmo tool against the one table that states them.

`velmo --list-options` prints the table: one line per option of each
command, and of velmo itself under the name "velmo", in four fields parted
by a tab: the command, --long, -x or nothing, the name of its value or
nothing for a flag. Each command's --help, `velmo help`, the general help,
the manual page and the three shell completions are held against it: each
names every option of each command, and none that the command lacks.

    VELMO_TOOL=build/tools/velmo/velmo VELMO_SOURCE=tools/velmo \
        python3 -m unittest tests/tool/options_test.py
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import unittest
from collections import defaultdict
from pathlib import Path
from typing import NamedTuple

TOOL = os.environ.get("VELMO_TOOL", "velmo")
SOURCE = Path(os.environ.get("VELMO_SOURCE", Path(__file__).resolve().parents[2] / "tools/velmo"))
COMPLETIONS = SOURCE / "completions"
TOOL_ITSELF = "velmo"  # the name the listing gives velmo's own options
HELP_WIDTH = 79


class Option(NamedTuple):
    long: str
    short: str  # "" when it has none
    value: str  # "" for a flag


def velmo(*args: str) -> str:
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30,
                          check=False, env={**os.environ, "VELMO_DEVICE": ""})
    if done.returncode != 0:
        raise AssertionError(f"velmo {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def read_table() -> dict[str, set[Option]]:
    table: dict[str, set[Option]] = defaultdict(set)
    for line in velmo("--list-options").splitlines():
        fields = line.split("\t")
        if len(fields) != 4:
            raise AssertionError(f"--list-options: not four fields: {line!r}")
        command, long, short, value = fields
        table[command].add(Option(long, short, value))
    return dict(table)


TABLE = read_table()
COMMANDS = sorted(set(TABLE) - {TOOL_ITSELF})


def words(options: set[Option]) -> set[str]:
    return {o.long for o in options} | {o.short for o in options if o.short}


def value_words(options: set[Option]) -> set[str]:
    return words({o for o in options if o.value})


def options_of(tokens: list[str]) -> set[Option]:
    """-x, --long and VALUE as they follow each other in a label: a short
    option goes with the long one after it, a VALUE with the long before."""
    found: list[Option] = []
    short = ""
    for token in tokens:
        if re.fullmatch(r"--[a-z][a-z-]*", token):
            found.append(Option(token, short, ""))
            short = ""
        elif re.fullmatch(r"-[A-Za-z]", token):
            short = token
        elif re.fullmatch(r"[A-Z][A-Z=_]*", token) and found:
            found[-1] = found[-1]._replace(value=token)
    return set(found)


def help_options(lines: list[str]) -> set[Option]:
    """The options of the help lines that start with one: "  -t, --timeout
    TENTHS  wait ...", the label ending at two blanks."""
    found: set[Option] = set()
    for line in lines:
        label = re.match(r"  (-\S.*?)(?:  |$)", line)
        if label:
            found |= options_of(re.split(r"[\s,]+", label[1]))
    return found


def section(text: str, heading: str) -> list[str]:
    """The lines after `heading` up to the next blank line."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = lines.index("", start) if "" in lines[start:] else len(lines)
    return lines[start:end]


class Help(unittest.TestCase):
    def test_each_command_lists_exactly_its_options(self) -> None:
        for command in COMMANDS:
            with self.subTest(command):
                text = velmo(command, "--help")
                self.assertEqual(help_options(text.splitlines()), TABLE[command])
                self.assertTrue(text.startswith(f"usage: velmo {command}"), text[:40])
                for line in text.splitlines():
                    self.assertLessEqual(len(line), HELP_WIDTH, line)

    def test_help_command_prints_the_same_help(self) -> None:
        self.assertEqual(velmo("help"), velmo("--help"))
        self.assertEqual(velmo("-h"), velmo("--help"))
        for command in COMMANDS:
            with self.subTest(command):
                self.assertEqual(velmo("help", command), velmo(command, "--help"))
                self.assertEqual(velmo(command, "-h"), velmo(command, "--help"))

    def test_help_of_no_command_is_a_usage_error(self) -> None:
        for args in (["help", "nothing"], ["help", "send", "receive"]):
            with self.subTest(args):
                done = subprocess.run([TOOL, *args], capture_output=True, text=True,
                                      timeout=30, check=False)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_general_help_gives_each_command_exactly_its_options(self) -> None:
        text = velmo("--help")
        listed: dict[str, set[Option]] = defaultdict(set)
        command = ""
        every_command: set[Option] = set()
        heading = "options of the commands (velmo help COMMAND tells what each does):"
        for line in section(text, heading):
            starts = re.match(r"  ([a-z]+)  +(.*)", line)
            if line.startswith("  every command also takes "):
                every_command = options_of(re.split(r"[\s,:]+", line))
                continue
            if starts:
                command, line = starts[1], starts[2]
            self.assertTrue(command, f"options before a command: {line!r}")
            listed[command] |= options_of(re.split(r"[\s,/]+", line.strip()))
        for command in COMMANDS:
            with self.subTest(command):
                self.assertEqual(listed[command] | every_command, TABLE[command])
        self.assertEqual(set(listed), set(COMMANDS))
        self.assertEqual(help_options(section(text, "options of velmo:")), TABLE[TOOL_ITSELF])
        self.assertNotIn("--list-options", text)
        for line in text.splitlines():
            self.assertLessEqual(len(line), HELP_WIDTH, line)


# ---- The manual page ---------------------------------------------------------

ALTERNATING = {".BR", ".BI", ".IB", ".IR", ".RB", ".RI"}


def roff_text(line: str) -> str:
    """A line of the page as it reads, near enough for its options."""
    plain = line.replace("\\-", "-").replace("\\(aq", "'")
    plain = re.sub(r"\\f[BIRP]", "", plain)
    if not plain.startswith("."):
        return plain
    macro, _, rest = plain.partition(" ")
    parts = shlex.split(rest)
    return "".join(parts) if macro in ALTERNATING else " ".join(parts)


def commands_of_heading(heading: str) -> set[str]:
    named = set(re.findall(r"[a-z]+", heading)) & (set(COMMANDS) | {TOOL_ITSELF})
    return named | (set(COMMANDS) if "every command" in heading else set())


class ManualPage(unittest.TestCase):
    page = (SOURCE / "velmo.1").read_text()

    def options_section(self) -> list[str]:
        lines = self.page.splitlines()
        start = lines.index(".SH OPTIONS") + 1
        end = next(i for i in range(start, len(lines)) if lines[i].startswith(".SH "))
        return lines[start:end]

    def test_options_documents_each_option_under_the_commands_that_take_it(self) -> None:
        documented: dict[str, set[Option]] = defaultdict(set)
        commands: set[str] = set()
        lines = self.options_section()
        for i, line in enumerate(lines):
            if line.startswith(".SS "):
                commands = commands_of_heading(roff_text(line))
                self.assertTrue(commands, f"a heading that names no command: {line}")
            elif line == ".TP":
                tag = roff_text(lines[i + 1])
                self.assertTrue(commands, f"an option under no command's heading: {tag}")
                for command in commands:
                    documented[command] |= options_of(re.split(r"[\s,/]+", tag))
        for command in [*COMMANDS, TOOL_ITSELF]:
            with self.subTest(command):
                self.assertEqual(documented[command], TABLE[command])

    def test_names_no_option_that_no_command_has(self) -> None:
        every = set().union(*(words(o) for o in TABLE.values()))
        named = {"--" + m.replace("\\-", "-")
                 for m in re.findall(r"\\-\\-([a-z](?:[a-z]|\\-)*)", self.page)}
        self.assertEqual(named - every, set())


# ---- The shell completions -----------------------------------------------------

def check_takes_a_value(case: unittest.TestCase, command: str, offered: dict[str, bool]) -> None:
    """`offered` maps each word to whether the script takes a value after it."""
    case.assertEqual(set(offered), words(TABLE[command]))
    values = value_words(TABLE[command])
    for word, takes_value in offered.items():
        case.assertEqual(takes_value, word in values, f"{word}: takes a value")


class BashCompletion(unittest.TestCase):
    script = COMPLETIONS / "velmo.bash"

    def bash(self, code: str, *args: str) -> str:
        done = subprocess.run(["bash", "-c", f'source "$1" || exit 1; shift; {code}', "bash",
                               str(self.script), *args],
                              capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        return done.stdout

    def offered(self, *words_: str) -> set[str]:
        return set(self.bash('COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                             '_velmo velmo "${COMP_WORDS[COMP_CWORD]}" '
                             '"${COMP_WORDS[COMP_CWORD - 1]}"; printf "%s\\n" "${COMPREPLY[@]}"',
                             *words_).split())

    def test_offers_each_command_exactly_its_options(self) -> None:
        for command in COMMANDS:
            with self.subTest(command):
                self.assertEqual(self.offered("velmo", command, "-"), words(TABLE[command]))
        self.assertEqual(self.offered("velmo", "-"), words(TABLE[TOOL_ITSELF]))

    def test_knows_which_options_take_a_value(self) -> None:
        values = set().union(*(value_words(o) for o in TABLE.values()))
        flags = set().union(*(words(o) - value_words(o) for o in TABLE.values()))
        self.assertEqual(values & flags, set(), "one list of value options serves every command")
        self.assertEqual(set(self.bash('echo "$_velmo_value_options"').split()), values)
        body = self.script.read_text()
        cases = body[body.index("case $prev in"):]
        cases = cases[:cases.index("esac")]
        handled = {w.strip() for pattern in re.findall(r"^\s*([^()\n]+)\)", cases, re.M)
                   for w in pattern.split("|")}
        self.assertEqual(handled, values, "the value after each is completed as its own")


# One entry of _arguments: "{-t+,--timeout=}'[" or "'(-x)--name=[".
ZSH_BRACED = re.compile(r"\{([^{}]*)\}'\[")
ZSH_QUOTED = re.compile(r"'\*?(?:\([^)]*\))?(--?[A-Za-z][\w-]*?)(=-|=|\+|)\[")
ZSH_NAME = re.compile(r"(--?[A-Za-z][\w-]*?)(=-|=|\+|)")


def zsh_specs(text: str) -> dict[str, bool]:
    found: dict[str, bool] = {}
    for braced in ZSH_BRACED.findall(text):
        for item in braced.split(","):
            name = ZSH_NAME.fullmatch(item)
            assert name, item
            found[name[1]] = bool(name[2])
    for name, suffix in ZSH_QUOTED.findall(text):
        found[name] = bool(suffix)
    return found


class ZshCompletion(unittest.TestCase):
    script = (COMPLETIONS / "_velmo").read_text()

    def test_offers_each_command_exactly_its_options(self) -> None:
        common = re.search(r"common_transfer=\((.*?)\n\s*\)", self.script, re.S)
        self.assertIsNotNone(common)
        cases = self.script[self.script.index("case $command in"):]
        branches = dict(re.findall(r"^    ([a-z]+)\)\n(.*?)^\s*;;", cases, re.M | re.S))
        self.assertEqual(set(branches), set(COMMANDS))
        for command, body in branches.items():
            with self.subTest(command):
                if "$common_transfer" in body:
                    body += common[1]
                check_takes_a_value(self, command, zsh_specs(body))
        first = re.search(r"if \(\( CURRENT == 2 \)\); then(.*?)\n\s*return", self.script, re.S)
        self.assertIsNotNone(first)
        check_takes_a_value(self, TOOL_ITSELF, zsh_specs(first[1]))


class FishCompletion(unittest.TestCase):
    script = (COMPLETIONS / "velmo.fish").read_text()
    HELP_COMMAND = "help"  # velmo help COMMAND, whose --help is velmo's

    def offered(self) -> dict[str, dict[str, bool]]:
        names = re.search(r"^set -l commands (.*)$", self.script, re.M)
        self.assertIsNotNone(names)
        every = names[1].split()
        found: dict[str, dict[str, bool]] = defaultdict(dict)
        for line in self.script.splitlines():
            if not line.startswith("complete -c velmo "):
                continue
            args = shlex.split(line)
            options = [("-" + args[i + 1]) if args[i] == "-s" else ("--" + args[i + 1])
                       for i in range(len(args) - 1) if args[i] in ("-s", "-l")]
            if not options:
                continue  # operands
            condition = args[args.index("-n") + 1] if "-n" in args else ""
            seen = re.match(r"(not )?__fish_seen_subcommand_from ([^;]+)", condition)
            self.assertIsNotNone(seen, line)
            named = seen[2].replace("$commands", " ".join(every)).split()
            commands = [TOOL_ITSELF] if seen[1] else named
            takes_value = bool({"-r", "-x", "--require-parameter", "--exclusive"} & set(args))
            for command in commands:
                self.assertIn(command, [*COMMANDS, TOOL_ITSELF, self.HELP_COMMAND], line)
                for option in options:
                    found[command][option] = takes_value
        return found

    def test_offers_each_command_exactly_its_options(self) -> None:
        offered = self.offered()
        for command in [*COMMANDS, TOOL_ITSELF]:
            with self.subTest(command):
                check_takes_a_value(self, command, offered[command])


if __name__ == "__main__":
    unittest.main()
