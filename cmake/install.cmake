# Installation: the headers, the library file with its SONAME and lib...so links, a CMake
# package (find_package(brenvolquist_nucore), target
# brenvolquist_nucore::brenvolquist_nucore), a pkg-config file and the nucore
# tool with its man page and bash completion. With NUCORE_PYTHON_SITE=<site-packages dir> the module file and the
# nucore Python package go there too; the directory may also be given when
# installing: cmake -DNUCORE_PYTHON_SITE=<dir> -P <build>/cmake_install.cmake
include(CMakePackageConfigHelpers)

set(NUCORE_PYTHON_SITE "" CACHE PATH
    "Also install the Python module and the nucore package into this site-packages directory")
set(NUCORE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brenvolquist_nucore)

install(TARGETS brenvolquist_nucore EXPORT brenvolquist_nucore_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/brenvolquist_nucore.h include/brenvolquist_nucore_records.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The links of the build tree, installed as links (and so listed in
# install_manifest.txt): the SONAME hosts load, and the name they link with
# -lbrenvolquist_nucore.
install(FILES ${PROJECT_BINARY_DIR}/${NUCORE_SONAME} ${PROJECT_BINARY_DIR}/libbrenvolquist_nucore.so
        DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS nucore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES tools/nucore/nucore.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES tools/nucore/nucore.bash RENAME nucore
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(EXPORT brenvolquist_nucore_targets NAMESPACE brenvolquist_nucore::
        FILE brenvolquist_nucoreTargets.cmake DESTINATION ${NUCORE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brenvolquist_nucoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brenvolquist_nucoreConfig.cmake INSTALL_DESTINATION ${NUCORE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brenvolquist_nucoreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brenvolquist_nucoreConfig.cmake
              ${PROJECT_BINARY_DIR}/brenvolquist_nucoreConfigVersion.cmake
        DESTINATION ${NUCORE_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so any --prefix works.
file(RELATIVE_PATH NUCORE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" NUCORE_PC_TO_PREFIX "${NUCORE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brenvolquist_nucore.pc.in
               ${PROJECT_BINARY_DIR}/brenvolquist_nucore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brenvolquist_nucore.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python face: the module file and the package, only when a site
# directory is named (at configure time or at install time).
file(GLOB NUCORE_PYTHON_PACKAGE_FILES ${PROJECT_SOURCE_DIR}/python/nucore/*.py)
install(CODE "
  if(NOT NUCORE_PYTHON_SITE)
    set(NUCORE_PYTHON_SITE \"${NUCORE_PYTHON_SITE}\")
  endif()
  if(NUCORE_PYTHON_SITE)
    file(INSTALL DESTINATION \"\$ENV{DESTDIR}\${NUCORE_PYTHON_SITE}\" TYPE FILE
         FILES \"$<TARGET_FILE:brenvolquist_nucore>\")
    file(INSTALL DESTINATION \"\$ENV{DESTDIR}\${NUCORE_PYTHON_SITE}/nucore\" TYPE FILE
         FILES ${NUCORE_PYTHON_PACKAGE_FILES})
  endif()" COMPONENT python)
