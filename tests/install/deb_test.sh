#!/usr/bin/env bash
# Builds the Debian packages from the install rules, checks what each holds and declares, then
# takes them through an operator's life in a throwaway root (dpkg --root, maintainer scripts run
# with DPKG_ROOT set, so nothing of this machine is touched): install, check the configuration and
# start the installed service, remove (which stops a daemon started by hand), purge (which removes
# the settings and keeps plug-ins the operator added). Needs root (dpkg --root, a private mount
# namespace in which the root's /etc is /etc, since the package's links into /etc are absolute).
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/tilo-deb-XXXXXX)
service=
cleanup() {
  [ -n "${service}" ] && kill "${service}" 2>/dev/null
  rm -rf "${work}"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing into a throwaway root with dpkg --root and unshare -m needs root"
  exit 77
fi

(cd "${build}" && cpack -G DEB -B "${work}" >"${work}/cpack.out" 2>&1) || { cat "${work}/cpack.out"; fail "cpack"; }
deb=$(ls "${work}"/tiloserver_*.deb)
dev=$(ls "${work}"/tiloserver-dev_*_all.deb)
dbgsym=$(ls "${work}"/tiloserver-dbgsym_*.ddeb)
bridge=$(ls "${work}"/tiloserver-nats-bridge_*.deb)
bridge_dbgsym=$(ls "${work}"/tiloserver-nats-bridge-dbgsym_*.ddeb)

# --- what each package declares and holds --------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
depends=$(field "${deb}" Depends)
for library in libc6 libstdc++6 libdaemon0 libwxbase3.2-1 libtinyxml2.6.2v5; do
  grep -q "${library}" <<<"${depends}" || fail "tiloserver does not depend on ${library}: ${depends}"
done
# Only the bridge's own package brings the NATS client library.
grep -q libnats <<<"${depends}" && fail "tiloserver depends on libnats: ${depends}"
bridge_depends=$(field "${bridge}" Depends)
for dependency in libnats "tiloserver (= $(field "${deb}" Version))"; do
  grep -qF "${dependency}" <<<"${bridge_depends}" ||
    fail "tiloserver-nats-bridge does not depend on ${dependency}: ${bridge_depends}"
done
maintainer=$(field "${deb}" Maintainer)
grep -Eq '^[^<]+ <[^@ ]+@[^@ ]+\.[a-z]+>$' <<<"${maintainer}" || fail "maintainer: ${maintainer}"
grep -q localhost <<<"${maintainer}" && fail "maintainer on localhost: ${maintainer}"
[ "$(field "${dbgsym}" Depends)" = "tiloserver (= $(field "${deb}" Version))" ] ||
  fail "tiloserver-dbgsym does not depend on this tiloserver"

contains() { # package, then paths it must hold
  local package=$1 listing
  shift
  listing=$(dpkg-deb -c "${package}")
  for path in "$@"; do
    grep -qF " ./${path}" <<<"${listing}" || { echo "${listing}"; fail "not in $(basename "${package}"): ${path}"; }
  done
}
lacks() { # package, then path prefixes it must not hold
  local package=$1 listing
  shift
  listing=$(dpkg-deb -c "${package}")
  for path in "$@"; do
    grep -qF " ./${path}" <<<"${listing}" && fail "$(basename "${package}") holds ${path}"
  done
  return 0
}
contains "${deb}" usr/lib/tiloserver/tiloserver usr/sbin/tiloserver \
  "usr/lib/tiloserver/plugins -> /etc/tiloserver/plugins" \
  "usr/lib/tiloserver/core.xml -> /etc/tiloserver/core.xml" \
  etc/tiloserver/plugins/ etc/tiloserver/core.xml etc/default/tiloserver \
  usr/bin/tiloserver-plugin-check usr/lib/tiloserver/examples/printer.so \
  usr/share/doc/tiloserver/README.md usr/share/doc/tiloserver/docs/multi-host.md \
  usr/share/doc/tiloserver/docs/metrics.md usr/share/doc/tiloserver/examples/tiloserver-alerts.yml \
  usr/share/doc/tiloserver/examples/tiloserver-dashboard.json \
  usr/lib/systemd/system/tiloserver.service usr/lib/systemd/system/tiloserver-forking.service \
  usr/share/man/man8/tiloserver.8.gz usr/share/man/man1/tiloserver-plugin-check.1.gz \
  usr/share/doc/tiloserver/copyright usr/share/doc/tiloserver/changelog.gz
lacks "${deb}" usr/include usr/share/pkgconfig usr/share/cmake usr/lib/pkgconfig usr/lib/cmake \
  usr/lib/debug usr/lib/tiloserver/plugins/nats-bridge.so usr/lib/tiloserver/plugins-available
contains "${bridge}" usr/lib/tiloserver/plugins-available/nats-bridge.so \
  usr/share/doc/tiloserver-nats-bridge/copyright usr/share/doc/tiloserver-nats-bridge/changelog.gz \
  usr/share/doc/tiloserver-nats-bridge/examples/nats-bridge.conf
lacks "${bridge}" usr/lib/tiloserver/tiloserver usr/lib/tiloserver/plugins/ usr/lib/debug
contains "${bridge_dbgsym}" usr/lib/debug/.build-id/
contains "${dev}" usr/include/tiloserver/tilo_plugin.h usr/include/tiloserver/tilo_secrets.h \
  usr/include/tiloserver/tilo_settings_keys.h \
  usr/share/pkgconfig/tiloserver.pc \
  usr/share/cmake/tiloserver/tiloserverConfig.cmake \
  usr/share/doc/tiloserver-dev/examples/plugin-template/template.c \
  usr/share/doc/tiloserver-dev/copyright usr/share/doc/tiloserver-dev/changelog.gz
lacks "${dev}" usr/lib/tiloserver usr/bin
contains "${dbgsym}" usr/lib/debug/.build-id/

# Every file under /etc is a conffile, and nothing else is.
conffiles=$(dpkg-deb -I "${deb}" conffiles) || fail "tiloserver has no conffiles"
in_etc=$(dpkg-deb -c "${deb}" | awk '$1 !~ /^d/ && $6 ~ /^\.\/etc\// { print substr($6, 2) }' | sort)
[ "$(sort <<<"${conffiles}")" = "${in_etc}" ] ||
  fail "conffiles ($(echo ${conffiles})) are not the files under /etc ($(echo ${in_etc}))"
[ -z "$(dpkg-deb -I "${dev}" 2>/dev/null | grep -w conffiles)" ] || fail "tiloserver-dev has conffiles"

# The installed binaries carry no debug information; the debug package has it, by build ID.
dpkg-deb -x "${deb}" "${work}/unpacked"
dpkg-deb -x "${dbgsym}" "${work}/unpacked"
for binary in usr/lib/tiloserver/tiloserver usr/bin/tiloserver-plugin-check; do
  readelf -S "${work}/unpacked/${binary}" | grep -q '\.debug_info' && fail "${binary} not stripped"
  id=$(readelf -n "${work}/unpacked/${binary}" | sed -n 's/.*Build ID: //p')
  [ -f "${work}/unpacked/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "no debug file for ${binary} (build ID ${id})"
done

# --- the units ---------------------------------------------------------------------------------
units=${work}/unpacked/usr/lib/systemd/system
sandbox=(ProtectSystem=full ReadWritePaths=/etc/tiloserver
  ReadOnlyPaths=-/etc/tiloserver/plugins ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes
  EnvironmentFile=-/etc/default/tiloserver
  'ExecStartPre=-/usr/lib/tiloserver/tiloserver --check-config $TILOSERVER_OPTS'
  'ExecReload=/bin/kill -HUP $MAINPID')
for line in Type=notify 'ExecStart=/usr/lib/tiloserver/tiloserver -f --syslog $TILOSERVER_OPTS' \
  Restart=on-failure WatchdogSec=30s SyslogIdentifier=dividevezor "${sandbox[@]}"; do
  grep -qxF "${line}" "${units}/tiloserver.service" ||
    { cat "${units}/tiloserver.service"; fail "tiloserver.service lacks ${line}"; }
done
for line in Type=forking PIDFile=/run/dividevezor.pid \
  'ExecStart=/usr/lib/tiloserver/tiloserver $TILOSERVER_OPTS' Conflicts=tiloserver.service \
  "${sandbox[@]}"; do
  grep -qxF "${line}" "${units}/tiloserver-forking.service" ||
    { cat "${units}/tiloserver-forking.service"; fail "tiloserver-forking.service lacks ${line}"; }
done
# systemd itself reads both: a key it does not know or a value it cannot parse is reported with
# the file and line. (It also says the executables are missing on this machine: not a fault.)
verify=$(systemd-analyze verify "${units}/tiloserver.service" "${units}/tiloserver-forking.service" 2>&1) || true
grep -E '\.service:[0-9]+:' <<<"${verify}" && fail "systemd rejects a line of a unit"
# Nothing under /usr is writable for the service, and systemd rates both sandboxes below 5.
grep -E '^(ReadWritePaths|BindPaths)=.*/usr' "${units}"/*.service && fail "a unit lets the service write /usr"
for unit in tiloserver tiloserver-forking; do
  rating=$(systemd-analyze security --offline=true "${units}/${unit}.service" 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  [ -n "${rating}" ] || fail "systemd-analyze security rated no ${unit}.service"
  awk -v r="${rating}" 'BEGIN { exit !(r < 5) }' || fail "${unit}.service is rated ${rating}, not below 5"
  echo "systemd-analyze security: ${unit}.service ${rating}"
done

# --- install, start, remove, purge in a throwaway root ---------------------------------------
root=${work}/root
mkdir -p "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates" "${root}/run"
touch "${root}/var/lib/dpkg/status"
# The libraries the packages depend on are this machine's, outside the root.
dpkg_root() {
  dpkg --root="${root}" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
host_link=/etc/systemd/system/multi-user.target.wants/tiloserver.service
host_had_link=no
[ -e "${host_link}" ] && host_had_link=yes
service_dir=${root}/usr/lib/tiloserver
settings_dir=${root}/etc/tiloserver
# Runs a command in a private mount namespace where the root's /etc is /etc, so that the
# package's links from /usr/lib/tiloserver into /etc/tiloserver lead into the root. Where no mount
# namespace can be made (a container without the privilege), the test ends as skipped.
# (unshare and the shell exec the command: it keeps their process ID.)
root_view=(unshare -m bash -c 'mount --bind "$1/etc" /etc && shift && exec "$@"' view)
in_root_view() {
  "${root_view[@]}" "${root}" "$@"
}
if ! unshare -m true 2>/dev/null; then
  echo "SKIP: no private mount namespace here, so the installed service cannot find its settings"
  exit 77
fi

install_packages() {
  dpkg_root -i "${deb}" "${dev}" "${bridge}" >"${work}/dpkg.out" 2>&1 || { cat "${work}/dpkg.out"; fail "dpkg -i"; }
  # Enabled on a first install, inside the root only.
  [ -L "${root}${host_link}" ] || fail "tiloserver.service not enabled in the root"
  if [ "${host_had_link}" = no ] && [ -e "${host_link}" ]; then
    fail "the install enabled the unit on this machine"
  fi
}

# The installed service, started directly in the foreground as the unit runs it (there is no
# systemd here), after the configuration check the unit runs first: it loads the example
# plug-ins copied into /etc/tiloserver/plugins/, routes the ticker's events to the printer,
# rewrites core.xml (whose link stays and whose shipped bytes stay the same, so dpkg sees an
# unchanged conffile) and stops cleanly on SIGTERM.
install_packages
cp "${service_dir}/examples/ticker.so" "${service_dir}/examples/printer.so" "${settings_dir}/plugins/"
in_root_view "${service_dir}/tiloserver" --check-config >"${work}/check.out" 2>&1 ||
  { cat "${work}/check.out"; fail "the configuration check of the installed service failed"; }
grep -qF "configuration of ${service_dir}/tiloserver: 0 errors, 0 warnings" "${work}/check.out" ||
  { cat "${work}/check.out"; fail "the configuration check found something"; }
"${root_view[@]}" "${root}" "${service_dir}/tiloserver" -f </dev/null >"${work}/service.out" 2>&1 &
service=$!
for _ in $(seq 100); do
  grep -qF '[printer] event from 0x00010001' "${work}/service.out" && break
  sleep 0.1
done
kill -TERM "${service}"
status=0
wait "${service}" || status=$?
service=
[ "${status}" -eq 0 ] || { cat "${work}/service.out"; fail "the installed service exited with ${status}"; }
grep -qF '[printer] event from 0x00010001' "${work}/service.out" ||
  { cat "${work}/service.out"; fail "the installed service routed no event"; }
[ -L "${service_dir}/core.xml" ] || fail "the link to core.xml was replaced"
cmp -s "${settings_dir}/core.xml" "${work}/unpacked/etc/tiloserver/core.xml" ||
  fail "the rewrite changed the shipped core.xml: $(cat "${settings_dir}/core.xml")"

# Removal while a daemon started by hand runs from the package: prerm stops it before its binary
# goes, also when an upgrade (here the same package over itself) replaced the binary under the
# running daemon, whose program the kernel then names "... (deleted)". In a private mount
# namespace the root's run/ is /run, so the daemon's PID file lands there and the test's daemon
# meets no other.
# shellcheck disable=SC2016 # expanded by the inner shell
remove_with_daemon='
  root=$1
  mount --bind "${root}/run" /run
  mount --bind "${root}/etc" /etc
  "${root}/usr/lib/tiloserver/tiloserver" || { echo "daemon did not start: $?"; exit 1; }
  pid=$(cat /run/dividevezor.pid)
  dpkg --root="${root}" --force-script-chrootless --force-depends --log=/dev/null -i "$2"
  case "$(readlink "/proc/${pid}/exe")" in
  *" (deleted)") ;;
  *) echo "the upgrade did not replace the running binary: $(readlink "/proc/${pid}/exe")"; exit 1 ;;
  esac
  dpkg --root="${root}" --force-script-chrootless --force-depends --log=/dev/null -r tiloserver
  # Gone, or at most a zombie that has not been reaped yet: no program left.
  if [ -n "$(readlink "/proc/${pid}/exe" 2>/dev/null)" ]; then
    echo "daemon ${pid} still runs after the removal"
    kill -KILL "${pid}"
    exit 1
  fi
'
unshare -m bash -euo pipefail -c "${remove_with_daemon}" remove "${root}" "${deb}" >"${work}/remove.out" 2>&1 ||
  { cat "${work}/remove.out"; fail "remove"; }
grep -q "stopping the daemon" "${work}/remove.out" || { cat "${work}/remove.out"; fail "no stop"; }
[ -e "${service_dir}/tiloserver" ] && fail "binary left after remove"
[ -f "${settings_dir}/core.xml" ] || fail "remove (not purge) deleted core.xml"
[ -f "${root}/etc/default/tiloserver" ] || fail "remove (not purge) deleted /etc/default/tiloserver"
[ -L "${root}/etc/systemd/system/tiloserver.service" ] || fail "unit not masked after remove"

# Purge: the conffiles and the unit's state go; the operator's plug-ins stay, with a note.
dpkg_root -P tiloserver >"${work}/purge.out" 2>&1 || { cat "${work}/purge.out"; fail "purge"; }
[ -e "${settings_dir}/core.xml" ] && fail "core.xml left after purge"
[ -e "${root}/etc/default/tiloserver" ] && fail "/etc/default/tiloserver left after purge"
grep -q "/etc/tiloserver/plugins is not empty and is left in place: .*printer.so" "${work}/purge.out" ||
  { cat "${work}/purge.out"; fail "no note about the plug-ins kept"; }
[ -f "${settings_dir}/plugins/printer.so" ] || fail "purge deleted an operator's plug-in"
[ -e "${root}${host_link}" ] || [ -L "${root}${host_link}" ] && fail "enable link left after purge"
[ -L "${root}/etc/systemd/system/tiloserver.service" ] && fail "mask left after purge"

# Once plugins/ is empty, a purge leaves nothing of the service's directory or its settings. On
# the way, the same packages installed over themselves take the upgrade path of the scripts, and
# a core.xml the operator edited survives the upgrade.
rm "${settings_dir}"/plugins/*.so
install_packages
printf '<Korvo><Memory Throttling="0"/></Korvo>' >"${settings_dir}/core.xml"
install_packages
grep -q 'Throttling="0"' "${settings_dir}/core.xml" || fail "the upgrade replaced an edited core.xml"
in_root_view "${service_dir}/tiloserver" -d </dev/null >/dev/null 2>&1 || fail "installed service failed"
grep -q 'Throttling="0"' "${settings_dir}/core.xml" || fail "the rewrite lost the operator's setting"
# A typo the start does not take: the operator's text is kept beside the file (and purged with it).
printf '<Korvo><Memory Throttlng="0"/></Korvo>' >"${settings_dir}/core.xml"
in_root_view "${service_dir}/tiloserver" -d </dev/null >"${work}/typo.out" 2>&1 || fail "installed service failed"
grep -q 'Throttlng="0"' "${settings_dir}/core.xml.rejected" ||
  { cat "${work}/typo.out"; fail "the rejected core.xml was not kept"; }
grep -qF "kept in /etc/tiloserver/core.xml.rejected" "${work}/typo.out" ||
  { cat "${work}/typo.out"; fail "the warning does not name core.xml.rejected"; }
dpkg_root -P tiloserver tiloserver-dev tiloserver-nats-bridge >"${work}/purge.out" 2>&1 || { cat "${work}/purge.out"; fail "purge"; }
[ -e "${service_dir}" ] && { ls -la "${service_dir}"; fail "purge left ${service_dir}"; }
[ -e "${settings_dir}" ] && { ls -laR "${settings_dir}"; fail "purge left ${settings_dir}"; }
[ -e "${root}/usr/include/tiloserver" ] && fail "purge left the SDK"

# An upgrade from a real 0.1.0 package, which kept plugins/ as a directory under /usr with the
# operator's plug-ins and their settings in it, core.xml beside it, and the bridge enabled the way
# its guide said, by a relative link into plugins-available/: every entry moves to
# /etc/tiloserver/ (".."-prefixed names too) and leads to the same file as before, each is named
# in a line, plugins/ becomes the link, and an edited core.xml is kept beside the new one. apt
# takes 0.2.0 as an upgrade of 0.1.0.
[ "$(field "${deb}" Version)" = 0.2.0 ] || fail "version $(field "${deb}" Version), not 0.2.0"
dpkg --compare-versions "$(field "${deb}" Version)" gt 0.1.0 || fail "not newer than 0.1.0"
zcat "${work}/unpacked/usr/share/doc/tiloserver/NEWS.Debian.gz" | grep -q '^tiloserver (0.2.0)' ||
  fail "no NEWS.Debian entry for 0.2.0"
old=${work}/old
mkdir -p "${old}/DEBIAN" "${old}/usr/lib/tiloserver/plugins"
printf '%s\n' "Package: tiloserver" "Version: 0.1.0" "Architecture: $(dpkg --print-architecture)" \
  "Maintainer: test <test@example.invalid>" "Description: the 0.1.0 layout" >"${old}/DEBIAN/control"
dpkg-deb --root-owner-group --build "${old}" "${work}/old.deb" >/dev/null
dpkg_root -i "${work}/old.deb" >"${work}/dpkg.out" 2>&1 || { cat "${work}/dpkg.out"; fail "dpkg -i old"; }
old_dir=${service_dir}/plugins
# As the bridge's own package puts it there (the bridge itself needs libnats in the root).
mkdir -p "${service_dir}/plugins-available"
cp "${work}/unpacked/usr/lib/tiloserver/examples/printer.so" "${service_dir}/plugins-available/"
cp "${work}/unpacked/usr/lib/tiloserver/examples/ticker.so" "${old_dir}/"
echo "# the operator's" >"${old_dir}/ticker.so.conf"
echo "# hidden" >"${old_dir}/.notes"
echo "# odd" >"${old_dir}/..odd.conf"
ln -s ../plugins-available/printer.so "${old_dir}/printer.so"
ln -s ticker.so "${old_dir}/tick.so"
ln -s /usr/lib/tiloserver/plugins-available/printer.so "${old_dir}/absolute.so"
# The file that a path inside the root leads to, as the system inside the root follows links
# (absolute targets from the root's top); printed as a path on this machine.
in_root() {
  local rest=$1 done="" part target hops=0
  while [ -n "${rest}" ]; do
    rest=${rest#/}
    part=${rest%%/*}
    if [ "${part}" = "${rest}" ]; then rest=""; else rest=${rest#*/}; fi
    case "${part}" in
    "" | .) continue ;;
    ..) done=${done%/*}; continue ;;
    esac
    if [ -L "${root}${done}/${part}" ]; then
      hops=$((hops + 1))
      [ "${hops}" -lt 40 ] || return 1
      target=$(readlink "${root}${done}/${part}")
      case "${target}" in /*) done="" ;; esac
      rest="${target#/}${rest:+/${rest}}"
    else
      done="${done}/${part}"
    fi
  done
  echo "${root}${done}"
}
# What each entry leads to before the upgrade, by the path the service reads.
declare -A before
for name in ticker.so ticker.so.conf .notes ..odd.conf printer.so tick.so absolute.so; do
  before[${name}]=$(sha256sum <"$(in_root "/usr/lib/tiloserver/plugins/${name}")")
done
printf '<Korvo><Memory Throttling="0"/></Korvo>' >"${service_dir}/core.xml"
dpkg_root -i "${deb}" >"${work}/upgrade.out" 2>&1 || { cat "${work}/upgrade.out"; fail "upgrade from 0.1.0"; }
[ -L "${service_dir}/plugins" ] || { ls -la "${service_dir}"; fail "plugins/ is no link after the upgrade"; }
[ -L "${service_dir}/core.xml" ] || fail "core.xml is no link after the upgrade"
for name in "${!before[@]}"; do
  [ -e "${settings_dir}/plugins/${name}" ] || [ -L "${settings_dir}/plugins/${name}" ] ||
    { cat "${work}/upgrade.out"; fail "${name} not moved to /etc"; }
  grep -qF "moved the plug-in directory's ${name} to" "${work}/upgrade.out" ||
    { cat "${work}/upgrade.out"; fail "${name} not named"; }
  # Read as the service reads it, through the links, by the old path and the new one.
  for path in "/usr/lib/tiloserver/plugins/${name}" "/etc/tiloserver/plugins/${name}"; do
    after=$(sha256sum <"$(in_root "${path}")") ||
      { ls -la "${settings_dir}/plugins"; fail "${path} leads nowhere after the upgrade"; }
    [ "${after}" = "${before[${name}]}" ] || fail "${path} leads to another file after the upgrade"
  done
done
[ -e "${service_dir}/plugins.dpkg-migrate" ] && fail "the old plug-in directory was left"
grep -q 'Throttling="0"' "${settings_dir}/core.xml.dpkg-old" ||
  { cat "${work}/upgrade.out"; fail "the edited core.xml of 0.1.0 was not kept"; }
dpkg_root -P tiloserver >"${work}/purge.out" 2>&1 || { cat "${work}/purge.out"; fail "purge"; }
rm -rf "${service_dir}/plugins-available"

echo "built, installed, ran, removed and purged $(basename "${deb}") and $(basename "${dev}")"
