# Install step of the system service (run by `cmake --install` and by CPack): writes the unit,
# the logrotate file, the man page and, unless one is there already, the configuration for the
# prefix in use, and makes the configuration, data and log directories (mode 0700). Installing
# as root into the live system (no DESTDIR) also runs the package's set-up: the service user is
# created and given those directories. Needs TV_SOURCE, TV_WORK, TV_SBIN, TV_SERVICE_USER and
# TV_VERSION from the install rule that includes it.
include("${TV_SOURCE}/layout.cmake")
torvane_layout("${CMAKE_INSTALL_PREFIX}" "${TV_SBIN}")
set(_work "${TV_WORK}/install")
file(MAKE_DIRECTORY "${_work}")
foreach(name torvane.service torvane.8 torvane.ini postinst)
  configure_file("${TV_SOURCE}/${name}.in" "${_work}/${name}" @ONLY)
endforeach()
configure_file("${TV_SOURCE}/torvane.logrotate.in" "${_work}/logrotate.d/torvane" @ONLY)

# file(INSTALL) puts DESTDIR in front by itself; the other file operations are given it.
set(_dest "$ENV{DESTDIR}")
set(_read FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${TV_UNITDIR}" TYPE FILE ${_read} FILES "${_work}/torvane.service")
file(INSTALL DESTINATION "${TV_MANDIR}" TYPE FILE ${_read} FILES "${_work}/torvane.8")
file(INSTALL DESTINATION "${TV_LOGROTATEDIR}" TYPE FILE ${_read} FILES "${_work}/logrotate.d/torvane")

foreach(dir "${TV_CONFDIR}" "${TV_DATADIR}" "${TV_LOGDIR}")
  file(MAKE_DIRECTORY "${_dest}${dir}")
  file(CHMOD "${_dest}${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
# An existing configuration is the administrator's: it is never replaced.
if(EXISTS "${_dest}${TV_CONFDIR}/torvane.ini")
  message(STATUS "Keeping: ${_dest}${TV_CONFDIR}/torvane.ini")
else()
  file(INSTALL DESTINATION "${TV_CONFDIR}" TYPE FILE FILE_PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${_work}/torvane.ini")
endif()

if("${_dest}" STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_uid STREQUAL "0")
    message(STATUS "Setting up the service user '${TV_SERVICE_USER}'")
    execute_process(COMMAND sh "${_work}/postinst" configure RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "The service set-up failed (${_rc})")
    endif()
  endif()
endif()
