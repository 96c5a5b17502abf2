#!/usr/bin/env bash
# Builds the Debian package from the install rules and checks its contents and unit.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/tilo-deb-XXXXXX)
trap 'rm -rf "${work}"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "${build}" && cpack -G DEB -B "${work}" >/dev/null)
deb=$(ls "${work}"/*.deb)
info=$(dpkg-deb -I "${deb}")
grep -q "Depends: .*libdaemon0" <<<"${info}" || { echo "${info}"; fail "no dependencies declared"; }
listing=$(dpkg-deb -c "${deb}")
for path in ./usr/lib/tiloserver/tiloserver ./usr/lib/tiloserver/plugins/ ./usr/sbin/tiloserver \
  ./usr/bin/tiloserver-plugin-check ./usr/include/tiloserver/tilo_plugin.h \
  ./usr/lib/systemd/system/tiloserver.service; do
  grep -qF " ${path}" <<<"${listing}" || { echo "${listing}"; fail "not packaged: ${path}"; }
done
dpkg-deb -x "${deb}" "${work}/root"
unit=${work}/root/usr/lib/systemd/system/tiloserver.service
for line in Type=forking PIDFile=/run/dividevezor.pid Restart=on-failure \
  ExecStart=/usr/lib/tiloserver/tiloserver; do
  grep -qx "${line}" "${unit}" || { cat "${unit}"; fail "unit lacks ${line}"; }
done
echo "built $(basename "${deb}")"
