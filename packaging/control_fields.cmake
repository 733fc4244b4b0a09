# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack once the Debian package is made (CPACK_POST_BUILD_SCRIPTS):
# adds the control fields CPack's DEB generator has no variable for
# (Built-Using), by unpacking the package and building it again with
# dpkg-deb. Files, modes, owners and the md5sums stay as cpack made them.
if(NOT CPACK_RAWKILN_BUILT_USING)
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_RAWKILN_BUILT_USING}\nDescription:"
         control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
