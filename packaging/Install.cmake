# Runs at install time, once the prefix is final (cmake --install --prefix ...): writes the
# systemd unit and the configuration with the paths of this installation. An existing
# configuration is the operator's and is never overwritten.
# Expects QUORVANE_SOURCE_DIR, QUORVANE_BINARY_DIR, QUORVANE_BINDIR, QUORVANE_DATADIR and
# QUORVANE_SYSCONFDIR (the GNUInstallDirs values, relative or absolute).

function(quorvane_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

quorvane_full_dir(bindir "${QUORVANE_BINDIR}")
quorvane_full_dir(datadir "${QUORVANE_DATADIR}")
# Services installed under the system prefixes keep their configuration in /etc.
if(NOT IS_ABSOLUTE "${QUORVANE_SYSCONFDIR}" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(confdir "/etc/quorvane")
else()
  quorvane_full_dir(confdir "${QUORVANE_SYSCONFDIR}")
  set(confdir "${confdir}/quorvane")
endif()

set(stage "${QUORVANE_BINARY_DIR}/packaging-stage")
file(MAKE_DIRECTORY "${stage}")

file(READ "${QUORVANE_SOURCE_DIR}/packaging/quorvane.service" unit)
string(REPLACE "/usr/local/bin/quorvane /etc/quorvane" "${bindir}/quorvane ${confdir}" unit "${unit}")
file(WRITE "${stage}/quorvane.service" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${stage}/quorvane.service")

file(READ "${QUORVANE_SOURCE_DIR}/packaging/config.toml" config)
string(REPLACE "/usr/local/share/quorvane/web" "${datadir}/quorvane/web" config "${config}")
string(REPLACE "/etc/quorvane/config.toml" "${confdir}/config.toml" config "${config}")
file(WRITE "${stage}/config.toml" "${config}")
if(EXISTS "$ENV{DESTDIR}${confdir}/config.toml")
  message(STATUS "Keeping: $ENV{DESTDIR}${confdir}/config.toml (the new sample is ${stage}/config.toml)")
else()
  file(INSTALL DESTINATION "${confdir}" TYPE FILE FILES "${stage}/config.toml")
endif()
