"""Every code block of README.md and docs/*.md, run as a reader would run it.

Sybil parses the pages; each block is one test, in page order, the blocks of
one page sharing one namespace as a reader's session would:

- A ``python`` block runs as a script (``__name__ == "__main__"``). When a
  ``text`` block follows it with nothing between, that is what the block
  prints, and it must print exactly that (``...`` stands for any text, as in
  doctest).
- A ``<!-- needs: EXTRA -->`` line before a block says which extra it needs
  (gym, train, rllib); without it installed, the block skips and says so.
  CI's docs step runs them all where every extra is installed.
- A ``sh`` block says how it is checked, on the line before it:
  ``<!-- sh: ci -->``: every command in it is one that CI runs as it stands
  (in .ci/run or a step); ``<!-- sh: in PATH -->``: every command is in that
  file, which runs it; ``<!-- sh: run GROUP -->``: it runs here when
  TEVRIN_DOCS_SHELL names the group and the venv to run it with
  (``train=.venv-train,rllib=.venv-train``), which CI's docs step does, and
  skips otherwise, since it takes up to minutes; ``<!-- sh: shown: WHY -->``:
  it is not run, and WHY says what runs its equivalent.
"""

from __future__ import annotations

import contextlib
import doctest
import importlib.util
import io
import itertools
import os
import re
import subprocess
import tomllib
from pathlib import Path

import pytest

sybil = pytest.importorskip("sybil", reason="the snippets are run through Sybil, in the test extra")
from sybil import Document, Example, Region  # noqa: E402
from sybil.parsers.markdown.lexers import FencedCodeBlockLexer  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
# The pages of the site (docs/results/ holds parts that pages include).
SITE_PAGES = sorted(
    path for path in (ROOT / "docs").rglob("*.md") if "results" not in path.relative_to(ROOT / "docs").parts
)
PAGES = [ROOT / "README.md", *SITE_PAGES]

# What each extra's snippets import, looked up without importing them.
NEEDS = {
    "gym": ("gymnasium", "numpy"),
    "train": ("gymnasium", "numpy", "torch", "stable_baselines3"),
    "rllib": ("gymnasium", "numpy", "torch", "ray.rllib"),
    "mujoco": ("gymnasium", "numpy", "mujoco", "tevrin_mujoco"),
    "box2d": ("gymnasium", "numpy", "Box2D", "tevrin_box2d"),
}
MARKER = re.compile(r"<!--\s*(needs|sh):\s*(.*?)\s*-->\s*$")
VENV_PREFIX = re.compile(r"(?<![\w./-])\.venv[\w-]*/")
LAST_OUTPUT = "_tevrin_docs_output"
SKIPPED = object()


def marker(example_text: str, start: int, kind: str) -> str | None:
    """The argument of the marker on the line just before a block, if any."""
    before = example_text[:start].rstrip("\n").rpartition("\n")[2]
    match = MARKER.search(before)
    return match.group(2) if match and match.group(1) == kind else None


def missing_modules(extra: str) -> list[str]:
    missing = []
    for name in NEEDS[extra]:
        try:
            found = importlib.util.find_spec(name) is not None
        except ModuleNotFoundError:
            found = False
        if not found:
            missing.append(name)
    return missing


def skip_unless_installed(example: Example) -> None:
    extra = marker(example.document.text, example.start, "needs")
    if extra is None:
        return
    if extra not in NEEDS:
        pytest.fail(f"unknown extra in <!-- needs: {extra} -->: one of {', '.join(NEEDS)}")
    missing = missing_modules(extra)
    if missing:
        example.namespace[LAST_OUTPUT] = SKIPPED
        pytest.skip(f"needs the {extra} extra ({', '.join(missing)} not installed); CI's docs step runs it")


def run_python(example: Example) -> None:
    skip_unless_installed(example)
    namespace = example.namespace
    namespace.setdefault("__name__", "__main__")
    source = "\n" * (example.line + example.parsed.line_offset) + example.parsed
    code = compile(source, example.path, "exec", dont_inherit=True)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(code, namespace)
    namespace.pop("__builtins__", None)
    namespace[LAST_OUTPUT] = printed.getvalue()


def ci_sources() -> str:
    files = [ROOT / ".ci" / "run", ROOT / ".ci" / "train-venv.sh", *sorted((ROOT / ".ci" / "steps").glob("*.sh"))]
    if not files[0].exists():
        pytest.skip("no .ci/ here (the sdist leaves it out): the commands are checked against CI's files")
    return "\n".join(VENV_PREFIX.sub(".venv/", path.read_text()) for path in files)


def commands(source: str) -> list[str]:
    """The command lines of a shell block, each without its trailing comment."""
    lines = []
    for line in source.splitlines():
        line = re.sub(r"\s+#\s.*$", "", line).strip()
        if line and not line.startswith("#"):
            lines.append(line)
    return lines


def shell_groups() -> dict[str, str]:
    """TEVRIN_DOCS_SHELL: the groups of shell blocks to run, each with its venv."""
    groups = {}
    for entry in filter(None, os.environ.get("TEVRIN_DOCS_SHELL", "").split(",")):
        group, _, venv = entry.partition("=")
        groups[group.strip()] = venv.strip() or ".venv"
    return groups


def run_shell(example: Example) -> None:
    how = marker(example.document.text, example.start, "sh")
    source = str(example.parsed)
    if how is None:
        pytest.fail("a sh block needs a <!-- sh: ci | in PATH | run GROUP | shown: WHY --> line before it")
    kind, _, argument = how.partition(" ")
    if kind == "ci":
        ran = ci_sources()
        absent = [line for line in commands(source) if VENV_PREFIX.sub(".venv/", line) not in ran]
        assert not absent, f"not run as it stands by .ci/run or .ci/steps: {absent}"
    elif kind == "in":
        path = ROOT / argument
        assert path.is_file(), f"{argument} does not exist"
        text = path.read_text()
        absent = [line for line in commands(source) if line not in text]
        assert not absent, f"not in {argument}: {absent}"
    elif kind == "run":
        groups = shell_groups()
        if argument not in groups:
            example.namespace[LAST_OUTPUT] = SKIPPED
            pytest.skip(f"slow: runs where TEVRIN_DOCS_SHELL names {argument} (CI's docs step)")
        venv = Path(groups[argument])
        script = VENV_PREFIX.sub(lambda _: f"{venv.resolve()}/", source)
        done = subprocess.run(
            ["bash", "-euo", "pipefail", "-c", script],
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=900,
        )
        assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
        example.namespace[LAST_OUTPUT] = done.stdout
    else:
        pytest.fail(f"unknown <!-- sh: {how} -->")


def check_output(example: Example) -> str | None:
    got = example.namespace.pop(LAST_OUTPUT, None)
    if got is SKIPPED:
        pytest.skip("the block whose output this is was skipped")
    assert got is not None, "an output block with no block run before it"
    want = str(example.parsed)
    checker = doctest.OutputChecker()
    if checker.check_output(want, got, doctest.ELLIPSIS):
        return None
    return "printed output differs:\n" + checker.output_difference(doctest.Example("", want), got, doctest.ELLIPSIS)


class PageParser:
    """Python, sh and output blocks; a text block is an output block when it
    follows a python or sh block with nothing but blank lines between."""

    def __init__(self) -> None:
        self.lexer = FencedCodeBlockLexer(language=r"\S*", mapping={"language": "language", "source": "source"})

    def __call__(self, document: Document):
        previous: Region | None = None
        for region in self.lexer(document):
            language = region.lexemes["language"]
            region.parsed = region.lexemes["source"]
            follows = (
                previous is not None
                and previous.lexemes["language"] in ("python", "sh")
                and not document.text[previous.end : region.start].strip()
            )
            if language == "python":
                region.evaluator = run_python
            elif language == "sh":
                how = marker(document.text, region.start, "sh") or ""
                region.evaluator = None if how.startswith("shown:") else run_shell
            elif language == "text" and follows and previous.evaluator is not None:
                region.evaluator = check_output
            else:
                region.evaluator = None
            previous = region
            if region.evaluator is not None:
                yield region


def examples() -> list[Example]:
    parser = PageParser()
    found = []
    for page in PAGES:
        found += list(Document.parse(str(page), parser))
    return found


EXAMPLES = examples()


def example_id(example: Example) -> str:
    kind = {run_python: "python", run_shell: "sh", check_output: "output"}[example.region.evaluator]
    return f"{Path(example.path).relative_to(ROOT)}:{example.line}:{kind}"


# A page's blocks share one namespace and run in page order: under
# pytest-xdist (--dist loadgroup) one worker takes a page's blocks, in order.
@pytest.mark.parametrize(
    "example",
    [pytest.param(example, marks=pytest.mark.xdist_group(f"page:{example.path}")) for example in EXAMPLES],
    ids=example_id,
)
def test_snippet(example: Example) -> None:
    example.evaluate()


def test_shown_blocks_say_why() -> None:
    """Every sh block that is not run says what runs its equivalent."""
    for page in PAGES:
        text = page.read_text()
        for match in re.finditer(r"^```sh$", text, re.MULTILINE):
            how = marker(text, match.start(), "sh")
            assert how is not None, (
                f"{page.name}, line {text.count(chr(10), 0, match.start()) + 1}: no <!-- sh: --> line"
            )
            if how.startswith("shown"):
                assert how.partition(":")[2].strip(), f"{page.name}: <!-- sh: shown: --> without a reason"


def readme() -> str:
    return (ROOT / "README.md").read_text()


def test_readme_tested_versions_are_the_ones_ci_pins() -> None:
    constraints = ROOT / ".ci" / "constraints.txt"
    if not constraints.exists():
        pytest.skip("no .ci/ here (the sdist leaves it out)")
    pins = dict(line.split("==", 1) for line in constraints.read_text().splitlines() if "==" in line)
    row = next(line for line in readme().splitlines() if line.startswith("| tested with |"))
    for label, name in [
        ("Gymnasium", "gymnasium"),
        ("NumPy", "numpy"),
        ("stable-baselines3", "stable_baselines3"),
        ("Ray", "ray"),
        ("PyTorch", "torch"),
    ]:
        version = pins[name].partition("+")[0]
        assert f"{label} {version}" in row, f"the README says it is tested with another {label} than CI's {version}"
    gym029 = re.search(r"'gymnasium==([\d.]+)'", (ROOT / ".ci" / "steps" / "55-gym.sh").read_text())
    assert gym029 and f"and {gym029.group(1)}" in row


def test_readme_extras_table_lists_every_extra() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    listed = re.findall(r"^\| `(\w+)` \|", readme(), re.MULTILINE)
    assert sorted(listed) == sorted(project["optional-dependencies"])


@pytest.mark.parametrize("name", re.findall(r"<!-- results: (\w+) -->", readme()))
def test_readme_results_are_the_run_that_the_docs_include(name: str) -> None:
    """The README's copy of a results part is the one docs/results/ holds,
    word for word, with the run it comes from."""
    region = re.search(rf"<!-- results: {name} -->\n(.*?)<!-- /results -->", readme(), re.DOTALL)
    assert region is not None
    written = (ROOT / "docs" / "results" / f"{name}.md").read_text()
    assert region.group(1).strip() == written.strip()
    assert "From one run of " in written and " on commit " in written and "load average" in written


def generated():
    spec = importlib.util.spec_from_file_location("docs_generated", ROOT / "docs" / "generated.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_generated_pages_are_what_their_sources_give() -> None:
    """The reference pages and the speed summaries are docs/generated.py's,
    from today's stubs, sources and results: run it after changing those."""
    stale = [
        str(path.relative_to(ROOT))
        for path, text in generated().outputs().items()
        if not path.exists() or path.read_text() != text
    ]
    assert not stale, f"stale, run python docs/generated.py: {stale}"


SNIPPET = re.compile(r'^--8<-- "([^":]+)(?::(\w+))?"\s*$', re.MULTILINE)
FENCE = re.compile(r"^```.*?^```\s*$", re.MULTILINE | re.DOTALL)


def expanded(page: Path) -> str:
    """A page as the site renders its Markdown: every included file or
    section put in place (pymdownx.snippets, paths from the top of the
    repository)."""

    def include(match: re.Match[str]) -> str:
        text = (ROOT / match.group(1)).read_text()
        if match.group(2):
            section = re.search(
                rf"--8<-- \[start:{match.group(2)}\][^\n]*\n(.*?)\n[^\n]*--8<-- \[end:{match.group(2)}\]",
                text,
                re.DOTALL,
            )
            assert section, f"{page.name}: no section {match.group(2)} in {match.group(1)}"
            text = section.group(1)
        return text

    return SNIPPET.sub(include, page.read_text())


@pytest.mark.parametrize("page", SITE_PAGES, ids=lambda page: str(page.relative_to(ROOT / "docs")))
def test_every_section_of_a_page_is_in_its_table_of_contents(page: Path) -> None:
    """The theme's table of contents lists the sections under the page's one
    title: a second title (an included file's, say) or a level skipped
    leaves what follows out of it."""
    text = FENCE.sub("", expanded(page))
    levels = [len(match.group(1)) for match in re.finditer(r"^(#{1,6}) \S", text, re.MULTILINE)]
    assert levels and levels[0] == 1, f"{page.name}: its first heading is not its title"
    assert levels.count(1) == 1, f"{page.name}: {levels.count(1)} titles; the table of contents stops at the second"
    jumps = [(a, b) for a, b in itertools.pairwise(levels) if b > a + 1]
    assert not jumps, f"{page.name}: headings skip a level {jumps}: the table of contents leaves those sections out"


def test_every_page_is_in_the_navigation() -> None:
    nav = (ROOT / "mkdocs.yml").read_text().partition("\nnav:\n")[2]
    listed = set(re.findall(r"([\w./-]+\.md)\s*$", nav, re.MULTILINE))
    assert {str(page.relative_to(ROOT / "docs")) for page in SITE_PAGES} == listed


def test_every_registered_id_is_in_the_environments_table() -> None:
    if missing_modules("gym"):
        pytest.skip("the registry is tevrin_gym's, which needs the gym extra")
    import gymnasium

    import tevrin_gym

    gymnasium.register_envs(tevrin_gym)
    registered = {env_id for env_id in gymnasium.registry if env_id.startswith("tevrin/")}
    table = expanded(ROOT / "docs" / "environments.md")
    rows = re.findall(r"^\| [^|]+ \| (`tevrin/.*?) \|", table, re.MULTILINE)
    listed = {env_id for row in rows for env_id in re.findall(r"`(tevrin/[\w-]+)`", row)}
    # Some ids are registered only where the installed Gymnasium has them
    # (Taxi-v3 or Taxi-v4): the table lists both, the registry one.
    assert registered - listed == set(), f"registered, but not in the environments table: {registered - listed}"
