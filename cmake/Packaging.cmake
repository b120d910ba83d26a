# What a package of the helper holds, for the Debian source package in
# debian/ and for the quick CPack package alike: the helper, its manual page,
# the copyright file and the changelog. The helper is spawned by services,
# not run from a user's PATH, so it goes to libexec.
if(NOT OSTREVANE_CONFINE)
  install(CODE "message(FATAL_ERROR \"this helper was built without \
confinement (OSTREVANE_CONFINE=OFF), for test tools only: not installing it\")")
endif()
if(OSTREVANE_FILTER_LOG)
  install(CODE "message(FATAL_ERROR \"this helper's filter only logs what \
it would refuse (OSTREVANE_FILTER_LOG=ON), for tracing only: not installing \
it\")")
endif()
install(TARGETS ostrevane ostrevane-confinement
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})

# debian/changelog is the project's one changelog, so the release it names
# last must be the one this build says it is.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^ostrevane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog begins with '${changelog_head}', "
          "not with release ${PROJECT_VERSION}")
endif()

# Debian installs manual pages and changelogs compressed, reproducibly.
find_program(GZIP gzip REQUIRED)
set(docs_out ${PROJECT_BINARY_DIR}/docs)
configure_file(docs/ostrevane.8 ${docs_out}/ostrevane.8 @ONLY)
configure_file(docs/ostrevane-confinement.8 ${docs_out}/ostrevane-confinement.8
               @ONLY)
configure_file(debian/changelog ${docs_out}/changelog COPYONLY)
foreach(doc ostrevane.8 ostrevane-confinement.8 changelog)
  add_custom_command(OUTPUT ${docs_out}/${doc}.gz
    COMMAND ${GZIP} -9nf -k ${docs_out}/${doc}
    DEPENDS ${docs_out}/${doc}
    COMMENT "Compressing ${doc}")
endforeach()
add_custom_target(ostrevane_docs ALL
  DEPENDS ${docs_out}/ostrevane.8.gz ${docs_out}/ostrevane-confinement.8.gz
          ${docs_out}/changelog.gz)
install(FILES ${docs_out}/ostrevane.8.gz ${docs_out}/ostrevane-confinement.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES debian/copyright ${docs_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrevane)
set(CPACK_PACKAGE_VENDOR "The ostrevane developers")
set(CPACK_PACKAGE_CONTACT "ostrevane developers <ostrevane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "helper that runs one DNS reverse lookup per process")
set(CPACK_PACKAGE_DESCRIPTION
"ostrevane is a small hardened helper that a system service spawns to
carry out one reverse DNS lookup in a process of its own. The request
comes on standard input as NUL-terminated strings, the host name goes to
standard output and the outcome is the exit status. DNS is the only name
source: the hosts file and other name services are bypassed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
