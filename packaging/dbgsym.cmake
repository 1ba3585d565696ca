# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS).
# CPack's debug symbols package lists its files in md5sums by the staging
# directory's absolute paths, so neither `dpkg --verify` nor debsums can
# check them, and it carries no copyright. The package is rebuilt with the
# paths relative to its root and its documentation directory a link to
# the main package's, which it depends on at the same version.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-rebuild")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${package} failed")
  endif()
  file(READ "${root}/DEBIAN/md5sums" sums)
  string(REGEX REPLACE "  [^\n]*-dbgsym/" "  " sums "${sums}")
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${root}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${root}" "${package}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${package} failed")
  endif()
  file(REMOVE_RECURSE "${root}")
endforeach()
