# Read by cpack for each generator, before it installs anything.
if(CPACK_GENERATOR STREQUAL "RPM")
  # A tree configured for Debian would put Debian's own files (lintian
  # overrides, changelog.Debian) and Debian's libdir into the RPM.
  if(NOT CPACK_GATEHOP_PACKAGE_FORMAT STREQUAL "RPM" OR
     NOT CPACK_GATEHOP_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR
      "The RPM package needs a build configured with -DGATEHOP_PACKAGE_FORMAT=RPM and "
      "-DCMAKE_INSTALL_PREFIX=/usr: use packaging/build-rpm.sh.")
  endif()
  return()
endif()
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(CPACK_GATEHOP_PACKAGE_FORMAT STREQUAL "RPM")
  message(FATAL_ERROR "This tree is configured for the RPM package (GATEHOP_PACKAGE_FORMAT=RPM).")
endif()

# The launcher finds its module in the libdir it was configured with, so the
# package must be built from a tree configured for the prefix it installs to.
if(NOT CPACK_GATEHOP_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
    "(this one has ${CPACK_GATEHOP_INSTALL_PREFIX}).")
endif()

# Shared-library dependencies of the launcher alone: the GTK module is left
# out so that GTK stays a recommendation (see packaging/CMakeLists.txt).
include(${CPACK_GATEHOP_TARGETS_FILE})
find_program(GATEHOP_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps insists on a debian/control in its working folder.
file(MAKE_DIRECTORY ${CPACK_GATEHOP_WORK_DIR}/debian)
file(TOUCH ${CPACK_GATEHOP_WORK_DIR}/debian/control)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
          ${GATEHOP_DPKG_SHLIBDEPS} --ignore-missing-info -O ${GATEHOP_LAUNCHER_FILE}
  WORKING_DIRECTORY ${CPACK_GATEHOP_WORK_DIR}
  RESULT_VARIABLE shlibdeps_status
  OUTPUT_VARIABLE shlibdeps_output
  ERROR_VARIABLE shlibdeps_errors
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shlibdeps_status EQUAL 0 OR NOT shlibdeps_output MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${GATEHOP_LAUNCHER_FILE}: ${shlibdeps_errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_GATEHOP_EXTRA_DEPENDS}")
