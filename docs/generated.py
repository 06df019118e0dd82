"""Writes the parts of the docs that are made from other files, never typed:

- docs/results/classic_summary.md and docs/results/mujoco_summary.md: a few
  rows of the last sweep's tables (benchmarks/results/*_sweep.md), each with
  the run it comes from, for the README and the family pages;
- README.md's copy of the classic-control summary, between its
  `<!-- results: classic_summary -->` and `<!-- /results -->` lines;
- docs/reference/*.md: a page for each public module, from the type stubs
  (python/*-stubs/, which CI's stubtest holds to the compiled modules) and
  from tevrin_gym's sources: signatures and docstrings, read with ``ast``,
  nothing imported.

    python docs/generated.py           # writes them
    python docs/generated.py --check   # says which are stale, exit status 1

tests/test_docs.py fails when a written file is not what this would write.
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "results"

# The rows and columns of each summary: the runners a user would pick between.
SUMMARIES = {
    "classic_summary": {
        "source": "classic_sweep.md",
        "sections": ["CartPole-v1"],
        "runners": [
            "engine, 1 thread",
            "engine, 4 threads",
            "make_vec (tevrin_gym), 1 thread",
            "SyncVectorEnv",
            "CartPoleVectorEnv",
            "envpool, 1 thread",
            "envpool, 4 threads",
            "C++ floor",
        ],
        "what": "ns per environment step",
    },
    "mujoco_summary": {
        "source": "mujoco_sweep.md",
        "sections": ["HalfCheetah-v5", "Humanoid-v5"],
        "runners": [
            "engine, 1 thread",
            "engine, 4 threads",
            "make_vec (tevrin_gym), 1 thread",
            "SyncVectorEnv",
            "AsyncVectorEnv",
            "envpool, 1 thread",
            "envpool, 4 threads",
            "C++ floor",
        ],
        "what": "µs per environment step",
    },
}


def header_fields(text: str) -> dict[str, str]:
    """The ``- name: value`` lines at the top of a sweep's results."""
    fields = {}
    for line in text.split("\n## ", 1)[0].splitlines():
        match = re.match(r"- ([^:]+): (.*)$", line)
        if match:
            fields.setdefault(match.group(1), match.group(2))
    return fields


def section_table(text: str, section: str) -> list[str]:
    match = re.search(rf"^## {re.escape(section)}\n\n((?:\|.*\n)+)", text, re.MULTILINE)
    if match is None:
        raise SystemExit(f"no table under '## {section}' in the results")
    return match.group(1).splitlines()


def summary(name: str) -> str:
    spec = SUMMARIES[name]
    text = (RESULTS / spec["source"]).read_text()
    fields = header_fields(text)
    out = []
    for section in spec["sections"]:
        head, rule, *rows = section_table(text, section)
        out.append(head.replace("| runner |", f"| {section}, {spec['what']} |", 1))
        out.append(rule)
        by_runner = {row.split("|")[1].strip(): row for row in rows}
        out += [by_runner[runner] for runner in spec["runners"] if runner in by_runner]
        out.append("")
    load = fields.get("load average (1 / 5 / 15 min) at the start", "?")
    envpool = fields.get("envpool", "not run").partition(": ")
    peers = f"Gymnasium {fields.get('gymnasium', '?')}, envpool {envpool[0]}" + (
        f" ({envpool[2]})" if envpool[2] else ""
    )
    out.append(
        f"From one run of `benchmarks/{spec['source'].replace('.md', '.py')}` (interleaved rounds, medians) "
        f"on commit {fields.get('commit', '?')}, {fields.get('date', '?')}: {fields.get('machine', '?')}, "
        f"load average {load} (1 / 5 / 15 min) at the start; Python {fields.get('python', '?')}, {peers}."
    )
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- reference

# tevrin_envs has a page written by hand (docs/reference/tevrin_envs.md):
# every message of its two members, which a stub does not hold.
STUB_MODULES = {
    "tevrin_classic": "The batch engine's classic-control environments (and FirstEnv's batch).",
    "tevrin_mujoco": "The batch engine's MuJoCo v5 environments.",
    "tevrin_toy_text": "The batch engine's toy-text environments.",
    "tevrin_box2d": "The batch engine's Box2D environments.",
    "tevrin_vector": "The standalone FirstEnv batch kernel.",
}
# tevrin_gym's modules, a page for each group.
GYM_PAGES = {
    "tevrin_gym": (
        "The Gymnasium front end of every id: the package, which registers them, and the "
        "families' modules of classes.",
        ["tevrin_gym", "tevrin_gym.classic", "tevrin_gym.toy_text", "tevrin_gym.box2d", "tevrin_gym.mujoco"],
    ),
    "tevrin_gym.engine": (
        "The classes every environment of the engine shares: the single env, the vector env and "
        "stable-baselines3's VecEnv.",
        ["tevrin_gym.engine_env", "tevrin_gym.engine_vector", "tevrin_gym.engine_sb3", "tevrin_gym.lane_attributes"],
    ),
    "tevrin_gym.first_env": (
        "FirstEnv's adapter, vector env and VecEnv, and the rules of its spaces and actions.",
        ["tevrin_gym.first_env", "tevrin_gym.vector", "tevrin_gym.sb3"],
    ),
}
GENERATED_NOTE = "<!-- Written by docs/generated.py from {source}: edit those, then run it. -->"


def signature(node: ast.FunctionDef | ast.AsyncFunctionDef, drop_self: bool) -> str:
    args = node.args
    if drop_self and (args.posonlyargs or args.args):
        first = (args.posonlyargs or args.args)[0]
        if first.arg in ("self", "cls"):
            args = ast.arguments(
                posonlyargs=args.posonlyargs[1:] if args.posonlyargs else [],
                args=args.args if args.posonlyargs else args.args[1:],
                vararg=args.vararg,
                kwonlyargs=args.kwonlyargs,
                kw_defaults=args.kw_defaults,
                kwarg=args.kwarg,
                defaults=args.defaults,
            )
    text = f"{node.name}({ast.unparse(args)})"
    if node.returns is not None:
        text += f" -> {ast.unparse(node.returns)}"
    return text


def first_paragraphs(doc: str | None) -> str:
    """A docstring as Markdown: its text as written, code spans kept."""
    if not doc:
        return ""
    return re.sub(r"``([^`]+)``", r"`\1`", doc.strip())


def is_property(node: ast.FunctionDef) -> bool:
    return any(
        (isinstance(d, ast.Name) and d.id == "property") or (isinstance(d, ast.Attribute) and d.attr == "setter")
        for d in node.decorator_list
    )


def member_lines(cls: ast.ClassDef, public_only: bool) -> list[str]:
    lines = []
    seen = set()
    for node in cls.body:
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            name = node.name
            if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list):
                lines = [
                    line.replace("` (read-only)", "` (settable)") if line.startswith(f"- `{name}:") else line
                    for line in lines
                ]
                continue
            if name in seen or (public_only and name.startswith("_") and name not in ("__init__", "__new__")):
                continue
            seen.add(name)
            doc = first_paragraphs(ast.get_docstring(node))
            if is_property(node):
                kind = f"`{name}: {ast.unparse(node.returns) if node.returns else 'Any'}` (read-only)"
            else:
                kind = f"`{signature(node, drop_self=True)}`"
            lines.append(f"- {kind}" + (f": {doc}" if doc else ""))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            if public_only and node.target.id.startswith("_"):
                continue
            lines.append(f"- `{node.target.id}: {ast.unparse(node.annotation)}`")
    return lines


def base_names(cls: ast.ClassDef) -> list[str]:
    return [ast.unparse(base) for base in cls.bases]


def stub_page(module: str) -> str:
    path = ROOT / "python" / f"{module}-stubs" / "__init__.pyi"
    tree = ast.parse(path.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    exported = next(
        (
            ast.literal_eval(node.value)
            for node in tree.body
            if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets)
        ),
        [],
    )
    out = [
        GENERATED_NOTE.format(source=f"python/{module}-stubs/__init__.pyi"),
        "",
        f"# `{module}`",
        "",
        first_paragraphs(ast.get_docstring(tree)) or STUB_MODULES[module],
        "",
        f"`__all__`: {', '.join(f'`{name}`' for name in exported)}.",
        "",
    ]
    for node in functions:
        if node.name.startswith("_"):
            continue
        out += [f"## `{signature(node, drop_self=False)}`", ""]
        doc = first_paragraphs(ast.get_docstring(node))
        if doc:
            out += [doc, ""]

    # The stub's private bases hold the members that its classes share.
    def ancestors(name: str) -> set[str]:
        found: set[str] = set()
        for base in base_names(classes[name]) if name in classes else []:
            found |= {base} | ancestors(base)
        return found

    shared = [name for name in classes if name.startswith("_")]
    for name in shared:
        heirs = [c for c in exported if c in classes and name in ancestors(c)]
        if not heirs:
            continue
        out += [f"## Members shared by {len(heirs)} classes (`{name}` in the stub)", ""]
        out += [f"{', '.join(f'`{h}`' for h in heirs)}.", ""]
        doc = first_paragraphs(ast.get_docstring(classes[name]))
        if doc:
            out += [doc, ""]
        out += member_lines(classes[name], public_only=True) + [""]
    for name in exported:
        node = classes.get(name)
        if node is None:
            continue
        bases = [b for b in base_names(node) if not b.startswith("_")]
        out += [f"## `class {name}`" + (f"({', '.join(bases)})" if bases else ""), ""]
        inherited = [b for b in base_names(node) if b.startswith("_")]
        if inherited:
            chain = sorted(b for b in ancestors(name) if b.startswith("_"))
            out += [f"The members of {' and '.join(f'`{b}`' for b in chain)} above.", ""]
        doc = first_paragraphs(ast.get_docstring(node))
        if doc:
            out += [doc, ""]
        members = member_lines(node, public_only=True)
        if members:
            out += members + [""]
    return "\n".join(out).rstrip() + "\n"


def gym_module_path(module: str) -> Path:
    parts = module.split(".")
    base = ROOT / "python" / parts[0]
    return base / "__init__.py" if len(parts) == 1 else base / f"{parts[1]}.py"


def gym_page(page: str) -> str:
    what, modules = GYM_PAGES[page]
    out = [
        GENERATED_NOTE.format(source="python/tevrin_gym/"),
        "",
        f"# `{page}`",
        "",
        f"{what} Pure Python (the `gym` extra); each module with what it exports, classes with their public methods.",
        "",
    ]
    for module in modules:
        tree = ast.parse(gym_module_path(module).read_text())
        exported: list[str] = []
        for node in tree.body:
            targets = node.targets if isinstance(node, ast.Assign) else []
            if any(isinstance(t, ast.Name) and t.id == "__all__" for t in targets):
                exported = ast.literal_eval(node.value)
        out += [f"## `{module}`", ""]
        doc = first_paragraphs(ast.get_docstring(tree))
        if doc:
            out += [doc, ""]
        defined = {
            node.name: node
            for node in tree.body
            if isinstance(node, ast.ClassDef | ast.FunctionDef) and not node.name.startswith("_")
        }
        if exported:
            out += [f"`__all__`: {', '.join(f'`{name}`' for name in exported)}.", ""]
        for name in exported or []:
            node = defined.get(name)
            if isinstance(node, ast.FunctionDef):
                out += [f"### `{signature(node, drop_self=False)}`", ""]
                doc = first_paragraphs(ast.get_docstring(node))
                if doc:
                    out += [doc, ""]
            elif isinstance(node, ast.ClassDef):
                bases = base_names(node)
                out += [f"### `class {name}`" + (f"({', '.join(bases)})" if bases else ""), ""]
                doc = first_paragraphs(ast.get_docstring(node))
                if doc:
                    out += [doc, ""]
                members = member_lines(node, public_only=True)
                if members:
                    out += members + [""]
    return "\n".join(out).rstrip() + "\n"


def readme_with_results(summaries: dict[str, str]) -> str:
    """README.md with each results region holding the summary it names."""
    text = (ROOT / "README.md").read_text()
    for name, part in summaries.items():
        text = re.sub(
            rf"(<!-- results: {name} -->\n).*?(<!-- /results -->)",
            lambda match, part=part: match.group(1) + part + match.group(2),
            text,
            flags=re.DOTALL,
        )
    return text


def outputs() -> dict[Path, str]:
    summaries = {name: summary(name) for name in SUMMARIES}
    written = {ROOT / "docs" / "results" / f"{name}.md": text for name, text in summaries.items()}
    written[ROOT / "README.md"] = readme_with_results(summaries)
    for module in STUB_MODULES:
        written[ROOT / "docs" / "reference" / f"{module}.md"] = stub_page(module)
    for page in GYM_PAGES:
        written[ROOT / "docs" / "reference" / f"{page}.md"] = gym_page(page)
    return written


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--check", action="store_true", help="write nothing; fail if a file is stale")
    args = parser.parse_args()
    stale = []
    for path, text in outputs().items():
        current = path.read_text() if path.exists() else None
        if current == text:
            continue
        stale.append(path.relative_to(ROOT))
        if not args.check:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
    if args.check and stale:
        print("stale (run python docs/generated.py):", *stale, sep="\n  ", file=sys.stderr)
        return 1
    for path in stale:
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
