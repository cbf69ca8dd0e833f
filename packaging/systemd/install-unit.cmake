# Runs at install time: writes the units with the binary's path under the
# prefix being installed to (which `cmake --install --prefix` may change), then
# installs them. Expects TAVLORA_UNIT_SOURCES (the folder of the units'
# .in files), TAVLORA_UNIT_NAMES, TAVLORA_UNIT_WORK, TAVLORA_BINDIR and
# TAVLORA_UNITDIR (both relative to the prefix, or absolute).
foreach(dir BINDIR UNITDIR)
  if(IS_ABSOLUTE "${TAVLORA_${dir}}")
    set(full_${dir} "${TAVLORA_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${TAVLORA_${dir}}")
  endif()
endforeach()
set(TAVLORA_SERVER_PATH "${full_BINDIR}/tavlora-server")
foreach(unit IN LISTS TAVLORA_UNIT_NAMES)
  configure_file("${TAVLORA_UNIT_SOURCES}/${unit}.in" "${TAVLORA_UNIT_WORK}/${unit}" @ONLY)
  file(INSTALL "${TAVLORA_UNIT_WORK}/${unit}" DESTINATION "${full_UNITDIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
