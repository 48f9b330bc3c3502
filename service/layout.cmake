# The places of a system install, from the prefix it goes under: with /usr or /usr/local the
# configuration, data and log directories are /etc/torvane, /var/lib/torvane and
# /var/log/torvane; with any other prefix (a scratch install) they are the same paths under it.
# Sets TV_CONFDIR, TV_DATADIR, TV_LOGDIR, TV_LOGROTATEDIR, TV_UNITDIR, TV_SBINDIR, TV_MANDIR.
# Usage: torvane_layout(<prefix> <sbin dir relative to the prefix>)
macro(torvane_layout prefix sbin)
  if("${prefix}" STREQUAL "/usr" OR "${prefix}" STREQUAL "/usr/local")
    set(_tv_root "")
  else()
    set(_tv_root "${prefix}")
  endif()
  set(TV_CONFDIR "${_tv_root}/etc/torvane")
  set(TV_DATADIR "${_tv_root}/var/lib/torvane")
  set(TV_LOGDIR "${_tv_root}/var/log/torvane")
  set(TV_LOGROTATEDIR "${_tv_root}/etc/logrotate.d")
  set(TV_UNITDIR "${prefix}/lib/systemd/system")
  set(TV_SBINDIR "${prefix}/${sbin}")
  set(TV_MANDIR "${prefix}/share/man/man8")
endmacro()
