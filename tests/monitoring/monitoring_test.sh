#!/usr/bin/env bash
# The monitoring examples the package ships, checked by the ecosystem's own tools: Prometheus
# loads the alert rules (promtool check rules) and each alert fires on the figures it is meant
# for and no others (promtool test rules); the Grafana dashboard is JSON, and every metric its
# queries read is one the service or the bridge documents.
#   monitoring_test.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

promtool check rules "${source}/packaging/monitoring/tiloserver-alerts.yml"
(cd "${source}/tests/monitoring" && promtool test rules alerts_test.yml)

python3 - "${source}" <<'PYTHON' || fail "dashboard"
import json, re, sys
source = sys.argv[1]
with open(f"{source}/packaging/monitoring/tiloserver-dashboard.json") as f:
    dashboard = json.load(f)
documented = open(f"{source}/docs/metrics.md").read() + open(f"{source}/docs/multi-host.md").read()
exprs = [t["expr"] for p in dashboard["panels"] for t in p["targets"]]
assert exprs, "no query"
for expr in exprs:
    for name in re.findall(r"\b((?:tiloserver|process)_[a-z0-9_]+)", expr):
        # Counters are documented with or without their _total suffix, histograms by the name
        # of the family.
        family = re.sub(r"_(bucket|sum|count)$", "", name)
        if name not in documented and name.removesuffix("_total") not in documented \
                and family not in documented:
            sys.exit(f"{name} (in {expr}) is not documented")
print(f"dashboard: {len(dashboard['panels'])} panels, {len(exprs)} queries, every metric known")
PYTHON
