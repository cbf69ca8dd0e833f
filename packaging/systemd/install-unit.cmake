# Runs at install time: writes the unit with the binary's path under the prefix
# being installed to (which `cmake --install --prefix` may change), then
# installs it. Expects TAVLORA_UNIT_TEMPLATE, TAVLORA_UNIT_WORK, TAVLORA_BINDIR
# and TAVLORA_UNITDIR (both relative to the prefix, or absolute).
foreach(dir BINDIR UNITDIR)
  if(IS_ABSOLUTE "${TAVLORA_${dir}}")
    set(full_${dir} "${TAVLORA_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${TAVLORA_${dir}}")
  endif()
endforeach()
set(TAVLORA_SERVER_PATH "${full_BINDIR}/tavlora-server")
configure_file("${TAVLORA_UNIT_TEMPLATE}" "${TAVLORA_UNIT_WORK}/tavlora-server.service" @ONLY)
file(INSTALL "${TAVLORA_UNIT_WORK}/tavlora-server.service" DESTINATION "${full_UNITDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
