#!/usr/bin/env bash
# The Debian packages of the build that is shipped, checked against Debian policy: lintian reports
# no error and no warning (informational notes are printed, not failed), the binaries carry the
# hardening the build promises, and the changelog's newest entry is the packaged version.
#   lintian_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d /tmp/tilo-lintian-XXXXXX)
trap 'rm -rf "${work}"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "${build}" && cpack -G DEB -B "${work}" >"${work}/cpack.out" 2>&1) || { cat "${work}/cpack.out"; fail "cpack"; }
packages=("${work}"/*.deb "${work}"/*.ddeb)
[ ${#packages[@]} -eq 5 ] ||
  fail "expected the service, dev, bridge and their dbgsym packages: ${packages[*]}"
status=0
report=$(lintian --display-info --fail-on error,warning "${packages[@]}" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"${report}" || true
[ "${status}" -eq 0 ] || fail "lintian reports errors or warnings (above), status ${status}"

# Hardening, read from the packaged binaries themselves.
deb=$(ls "${work}"/tiloserver_*.deb)
dpkg-deb -x "${deb}" "${work}/root"
dpkg-deb -x "$(ls "${work}"/tiloserver-nats-bridge_*.deb)" "${work}/root"
for binary in usr/lib/tiloserver/tiloserver usr/bin/tiloserver-plugin-check \
  usr/lib/tiloserver/examples/ticker.so usr/lib/tiloserver/examples/printer.so \
  usr/lib/tiloserver/plugins-available/nats-bridge.so; do
  file=${work}/root/${binary}
  readelf -l "${file}" | grep -q GNU_RELRO || fail "${binary}: no RELRO"
  readelf -d "${file}" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "${binary}: not bound now"
done
# The plug-ins are too small to call anything the compiler protects or fortifies.
for binary in usr/lib/tiloserver/tiloserver usr/bin/tiloserver-plugin-check; do
  file=${work}/root/${binary}
  readelf -h "${file}" | grep -q 'Type: *DYN' || fail "${binary}: not position-independent"
  symbols=$(readelf --dyn-syms -W "${file}")
  grep -q __stack_chk_fail <<<"${symbols}" || fail "${binary}: no stack protector"
  grep -Eq '__[a-z]+_chk@' <<<"${symbols}" || fail "${binary}: no fortified call"
done

version=$(dpkg-deb -f "${deb}" Version)
newest=$(dpkg-parsechangelog -l "${source}/packaging/changelog" -S Version)
[ "${newest}" = "${version}" ] ||
  fail "packaging/changelog's newest entry is ${newest}, the package is ${version}"
echo "lintian: no errors or warnings in ${packages[*]##*/}"
