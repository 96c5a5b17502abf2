#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the plug-in template out of tree against the
# installed SDK (CMake package and pkg-config), checks the built plug-in with the installed check
# tool, builds a plug-in written against the older include line, and runs the installed service
# in the foreground with the template and the example printer.
#   template_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d /tmp/tilo-install-XXXXXX)
trap 'rm -rf "${work}"' EXIT
prefix=${work}/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "${build}" --prefix "${prefix}" >/dev/null
for path in lib/tiloserver/tiloserver lib/tiloserver/plugins sbin/tiloserver \
  bin/tiloserver-plugin-check include/tiloserver/tilo_plugin.h share/pkgconfig/tiloserver.pc \
  share/cmake/tiloserver/tiloserverConfig.cmake lib/systemd/system/tiloserver.service \
  lib/systemd/system/tiloserver-forking.service lib/tiloserver/examples/printer.so \
  share/doc/tiloserver-dev/plugin-guide.md share/man/man8/tiloserver.8.gz; do
  [ -e "${prefix}/${path}" ] || fail "not installed: ${path}"
done
grep -qxF "ExecStart=${prefix}/lib/tiloserver/tiloserver -f --syslog \$TILOSERVER_OPTS" \
  "${prefix}/lib/systemd/system/tiloserver.service" || fail "unit does not start ${prefix}"
grep -qx "ReadWritePaths=${prefix}/etc/tiloserver" \
  "${prefix}/lib/systemd/system/tiloserver.service" || fail "unit does not let the service write core.xml"
# The settings live under P/etc (E for a prefix other than /usr); the service finds them through
# the links beside its executable.
for name in plugins core.xml; do
  [ "$(readlink "${prefix}/lib/tiloserver/${name}")" = "${prefix}/etc/tiloserver/${name}" ] ||
    fail "lib/tiloserver/${name} is no link to etc/tiloserver/${name}"
done
[ -f "${prefix}/etc/default/tiloserver" ] || fail "not installed: etc/default/tiloserver"

# The template through find_package, as its README says, and installed into plugins/.
cmake -S "${source}/examples/plugin-template" -B "${work}/template" -G Ninja \
  -DCMAKE_PREFIX_PATH="${prefix}" >/dev/null
cmake --build "${work}/template" >/dev/null
cmake --install "${work}/template" --prefix "${prefix}" >"${work}/install.out" 2>&1
grep -q WARNING "${work}/install.out" && { cat "${work}/install.out"; fail "warned at the service's prefix"; }
plugin=${prefix}/lib/tiloserver/plugins/template.so
[ -f "${plugin}" ] || fail "template not installed into plugins/"
# The plug-in directory follows the prefix given at install time, never the SDK's own place;
# where the service found does not look, the installation says so and where it does look.
cmake --install "${work}/template" --prefix "${work}/elsewhere" >"${work}/install.out" 2>&1
[ -f "${work}/elsewhere/lib/tiloserver/plugins/template.so" ] ||
  fail "template not installed under the prefix given"
tr -s ' \n' ' ' <"${work}/install.out" |
  grep -qF "template.so goes into ${work}/elsewhere/lib/tiloserver/plugins, but the tiloserver whose SDK built it (installed under ${prefix}) reads ${prefix}/lib/tiloserver/plugins: install with --prefix ${prefix}" ||
  { cat "${work}/install.out"; fail "no warning for a plug-in installed where the service does not look"; }

# The same source through pkg-config.
cflags=$(PKG_CONFIG_PATH=${prefix}/share/pkgconfig pkg-config --cflags tiloserver)
# Plain paths, as the flags of any other library read.
[ "${cflags% }" = "-I${prefix}/include -I${prefix}/include/tiloserver" ] ||
  fail "pkg-config gives ${cflags}"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Werror -fPIC -shared ${cflags} -o "${work}/pc-template.so" \
  "${source}/examples/plugin-template/template.c"

# A plug-in written the older way still builds: "tilo_plugin.h" without the folder, the short type
# names, an export attribute of its own.
cat >"${work}/older.c" <<'EOF'
#include "tilo_plugin.h"

__attribute__((visibility("default"))) int32_t Load(const LoadArgs* args, PluginInfo* info) {
  (void)args;
  info->pluginId = 0x00020002u;
  return 0;
}
EOF
# shellcheck disable=SC2086
cc -std=c11 -Wall -Werror -fPIC -shared ${cflags} -o "${work}/older.so" "${work}/older.c"

"${prefix}/bin/tiloserver-plugin-check" "${plugin}" >"${work}/check.out" 2>&1 ||
  { cat "${work}/check.out"; fail "check tool rejected the template"; }
grep -qF 'log info    plugin template.so 0x00020001: opened' "${work}/check.out" ||
  fail "check tool did not open the template"

# The template's greeting comes from its settings file beside it.
printf 'greeting = hello from the settings\n' >"${prefix}/lib/tiloserver/plugins/template.conf"

# The installed service, started through its sbin entry (which must find plugins/ under lib/),
# loads both plug-ins.
cp "${prefix}/lib/tiloserver/examples/printer.so" "${prefix}/lib/tiloserver/plugins/"
mkfifo "${work}/stdin"
HOME="${work}" "${prefix}/sbin/tiloserver" -d <"${work}/stdin" >"${work}/service.out" 2>&1 &
service=$!
exec 3>"${work}/stdin"
for _ in $(seq 200); do
  grep -qF '[printer] event from 0x00020001' "${work}/service.out" && break
  sleep 0.1
done
echo >&3
exec 3>&-
status=0
wait "${service}" || status=$?
out=$(cat "${work}/service.out")
[ "${status}" -eq 0 ] || { echo "${out}"; fail "service exited with ${status}"; }
# The template's greeting reached the printer: both loaded and events were routed between them.
for expected in 'plugin template.so was built with SDK 1.2' \
  'plugin template.so 0x00020001: opened' \
  '[printer] event from 0x00020001 type 0x002 class 0x00000100 key 0 (23 bytes): hello from the settings' \
  'plugin template.so 0x00020001: closed after'; do
  grep -qF "${expected}" <<<"${out}" || { echo "${out}"; fail "missing: ${expected}"; }
done
[ -f "${prefix}/lib/tiloserver/core.xml" ] || fail "core.xml not written beside the executable"
echo "installed, built the template, ran the service from ${prefix}"
