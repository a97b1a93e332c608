#!/usr/bin/env python3
"""One summary of a fleet's wipes, on the controller.

Usage: summarize.py FETCH_DIR HOST...

FETCH_DIR/HOST/ holds, for each host the play ran on, the reports that
nullvane-cli wrote (drive-N.json, N the drive's place in the host's list) and
runs.json, what each run of nullvane-cli said. Writes FETCH_DIR/summary.json
and FETCH_DIR/summary.txt, and exits 0 (the play decides what fails).
"""
import json
import os
import sys


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def last_line(run):
    lines = (run.get("stdout") or "").splitlines() + (run.get("stderr") or "").splitlines()
    lines = [line for line in lines if line.strip()]
    return lines[-1] if lines else ""


def host_rows(fetch_dir, host):
    runs = load_json(os.path.join(fetch_dir, host, "runs.json"))
    if runs is None:
        return [{"host": host, "drive": None, "result": "not run",
                 "reason": "the host stopped before its drives were wiped", "report": None}]
    rows = []
    for index, run in enumerate(runs):
        name = "drive-%d.json" % index
        report = load_json(os.path.join(fetch_dir, host, name))
        result = report.get("result") if report else None
        if run.get("rc") != 0 and result in (None, "erased"):
            # A report that says erased beside a failing run is not believed.
            result = "failed"
        rows.append({
            "host": host,
            "drive": run.get("item"),
            "result": result or "failed",
            "exit_status": run.get("rc"),
            "reason": "" if run.get("rc") == 0 else last_line(run) or "no output",
            "report": os.path.join(host, name) if report else None,
            "bytes_per_pass": (report or {}).get("wipe", {}).get("bytes_written_per_pass"),
        })
    return rows


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    fetch_dir, hosts = argv[1], argv[2:]
    rows = [row for host in hosts for row in host_rows(fetch_dir, host)]
    erased = [r for r in rows if r["result"] == "erased"]
    not_erased = [r for r in rows if r["result"] != "erased"]
    summary = {
        "hosts": len(hosts),
        "drives": len([r for r in rows if r["drive"] is not None]),
        "erased": len(erased),
        "not_erased": [{"host": r["host"], "drive": r["drive"], "result": r["result"],
                        "reason": r["reason"]} for r in not_erased],
        "drive_results": rows,
    }
    with open(os.path.join(fetch_dir, "summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=2)
        f.write("\n")
    lines = ["%-20s %-40s %-22s %s" % ("HOST", "DRIVE", "RESULT", "REASON")]
    for r in rows:
        lines.append("%-20s %-40s %-22s %s" % (r["host"], r["drive"] or "-", r["result"], r["reason"]))
    lines.append("")
    lines.append("%d of %d drives on %d hosts erased." % (len(erased), summary["drives"], len(hosts)))
    with open(os.path.join(fetch_dir, "summary.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
