"""Lists the C++ test cases that skipped, each with its reason.

    list_skipped.py REPORTS_DIR [ROOT]

ctest shows a program's output only when the program fails, and the test
programs run with --gtest_brief, which names no skipped case; a case that
skips on this machine (one that needs root, a CPU feature or cargo) would pass
unseen. scripts/test points GTEST_OUTPUT at REPORTS_DIR, where each GoogleTest
program leaves an XML report, and this reads them. Paths are shown relative to
ROOT. The listing only informs: ctest's status decides the run, so this exits
non-zero only when it cannot read the directory at all.
"""

import pathlib
import re
import sys
import xml.etree.ElementTree as ET

# GoogleTest starts a skip's message with the file and line of the GTEST_SKIP.
LOCATION = re.compile(r"^(?P<file>.+):(?P<line>\d+)$")


def relative(path: str, root: pathlib.Path | None) -> str:
    if root is not None:
        try:
            return str(pathlib.Path(path).relative_to(root))
        except ValueError:
            pass
    return path


def skipped_cases(report: pathlib.Path, root: pathlib.Path | None) -> list[str]:
    lines = []
    for case in ET.parse(report).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        text = skipped.get("message", "").splitlines()
        where = ""
        if text and (match := LOCATION.match(text[0])):
            where = f" [{relative(match['file'], root)}:{match['line']}]"
            text = text[1:]
        reason = " ".join(line.strip() for line in text if line.strip()) or "(no reason given)"
        lines.append(f"  {report.stem}: {case.get('classname')}.{case.get('name')}: {reason}{where}")
    return lines


def main() -> int:
    reports = pathlib.Path(sys.argv[1])
    root = pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None
    if not reports.is_dir():
        print(f"list_skipped.py: no reports in {reports}", file=sys.stderr)
        return 1
    lines = []
    unread = []
    for report in sorted(reports.glob("*.xml")):
        try:
            lines += skipped_cases(report, root)
        except ET.ParseError as error:
            # A program killed before it finished its report has failed the run already.
            unread.append(f"{report.name} ({error})")
    where = relative(str(reports.resolve().parent), root)
    print(f"C++ test cases skipped in {where}: {len(lines) or 'none'}")
    for line in lines:
        print(line)
    if unread:
        print(f"  (reports not read: {', '.join(unread)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
