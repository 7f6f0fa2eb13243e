# Run by CPack once the package is made: adds the Built-Using field, which
# names the Debian source packages of the static libraries the binary
# carries (CPACK_DEBIAN_PACKAGE_BUILT_USING). CPack has no such field of
# its own, so the package is unpacked, given the field and packed again.
if(NOT CPACK_DEBIAN_PACKAGE_BUILT_USING)
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_DEBIAN_PACKAGE_BUILT_USING}\nDescription:"
         control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
