# cmake -DBUILD_DIR=... -DWORK_DIR=... -DHOST_DIR=... -DGENERATOR=... -DC_COMPILER=...
#       [-DHOST_FLAGS=...] [-DPKG_CONFIG=...] [-DPYTHON=...] -DLIBDIR=lib -P install_test.cmake

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(installed include/brenvolquist_nucore.h include/brenvolquist_nucore_records.h
    ${LIBDIR}/brenvolquist_nucore.abi3.so ${LIBDIR}/libbrenvolquist_nucore.so.0
    ${LIBDIR}/libbrenvolquist_nucore.so
    ${LIBDIR}/cmake/brenvolquist_nucore/brenvolquist_nucoreConfig.cmake
    ${LIBDIR}/cmake/brenvolquist_nucore/brenvolquist_nucoreConfigVersion.cmake
    ${LIBDIR}/cmake/brenvolquist_nucore/brenvolquist_nucoreTargets.cmake
    ${LIBDIR}/pkgconfig/brenvolquist_nucore.pc bin/nucore share/man/man1/nucore.1
    share/bash-completion/completions/nucore)
foreach(path ${installed})
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
foreach(link libbrenvolquist_nucore.so.0 libbrenvolquist_nucore.so)
  if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${link})
    message(FATAL_ERROR "${link} is not a link to the library file")
  endif()
endforeach()
file(READ_SYMLINK ${prefix}/${LIBDIR}/libbrenvolquist_nucore.so.0 target)
if(NOT target STREQUAL "brenvolquist_nucore.abi3.so")
  message(FATAL_ERROR "libbrenvolquist_nucore.so.0 points to ${target}")
endif()

# The install manifest lists every file and link under the prefix, and
# nothing else.
file(GLOB_RECURSE on_disk LIST_DIRECTORIES false ${prefix}/*)
file(STRINGS ${BUILD_DIR}/install_manifest.txt manifest)
list(SORT on_disk)
list(SORT manifest)
if(NOT on_disk STREQUAL manifest)
  message(FATAL_ERROR "install_manifest.txt:\n${manifest}\nunder the prefix:\n${on_disk}")
endif()

# The library's SONAME is versioned; hosts record it.
find_program(READELF readelf)
if(READELF)
  run("readelf" ${READELF} -d ${prefix}/${LIBDIR}/brenvolquist_nucore.abi3.so)
  if(NOT run_output MATCHES "Library soname: \\[libbrenvolquist_nucore\\.so\\.0\\]")
    message(FATAL_ERROR "no versioned SONAME:\n${run_output}")
  endif()
  run("readelf" ${READELF} -d ${prefix}/bin/nucore)
  if(NOT run_output MATCHES "NEEDED.*libbrenvolquist_nucore\\.so\\.0")
    message(FATAL_ERROR "nucore does not record the SONAME:\n${run_output}")
  endif()
endif()

# The installed tool finds the installed library by itself.
run("installed nucore" ${prefix}/bin/nucore demo --facts 2000 --nodes 3)
if(NOT run_output MATCHES "all 2,000 facts verified")
  message(FATAL_ERROR "installed nucore demo said:\n${run_output}")
endif()

# A host through the CMake package.
set(flags "")
if(HOST_FLAGS)
  set(flags -DCMAKE_C_FLAGS=${HOST_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS})
endif()
run("configure host with find_package" ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/cmake-host
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run("build host with find_package" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run("run host built with find_package" ${WORK_DIR}/cmake-host/host)

# A host through pkg-config.
if(PKG_CONFIG)
  run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
      ${PKG_CONFIG} --cflags --libs brenvolquist_nucore)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
  run("build host with pkg-config" ${C_COMPILER} ${host_flags} ${HOST_DIR}/host.c
      -o ${WORK_DIR}/pc-host ${pc_flags})
  run("run host built with pkg-config" ${CMAKE_COMMAND} -E env
      LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/pc-host)
  # No static archive is installed, so pkg-config promises none: --static
  # gives the same flags as a plain link.
  run("pkg-config --static" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
      ${PKG_CONFIG} --static --libs brenvolquist_nucore)
  string(STRIP "${run_output}" static_flags)
  run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
      ${PKG_CONFIG} --libs brenvolquist_nucore)
  string(STRIP "${run_output}" plain_flags)
  if(NOT static_flags STREQUAL plain_flags OR EXISTS ${prefix}/${LIBDIR}/libbrenvolquist_nucore.a)
    message(FATAL_ERROR "pkg-config --static gives \"${static_flags}\"")
  endif()
else()
  message(STATUS "pkg-config not found: that host is skipped")
endif()

# The Python module and package into a site directory, given at install time.
if(PYTHON)
  set(site ${WORK_DIR}/site-packages)
  run("install the Python face" ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix}
      -DCMAKE_INSTALL_COMPONENT=python -DNUCORE_PYTHON_SITE=${site}
      -P ${BUILD_DIR}/cmake_install.cmake)
  run("import the installed Python package" ${CMAKE_COMMAND} -E env PYTHONPATH=${site}
      PYTHONDONTWRITEBYTECODE=1 ${PYTHON} -c [[
import os, sys, nucore, brenvolquist_nucore
for module in (nucore, brenvolquist_nucore):
    assert os.path.realpath(module.__file__).startswith(os.path.realpath(os.environ["PYTHONPATH"])), module.__file__
c = nucore.Compressor(units={"Cel": "C"})
s, r = nucore.FusionSender(), nucore.FusionReceiver()
fact = nucore.Fact("n1", "ON", 1700000000123, [nucore.Sensor("t", "OK", 21.5, "Cel")])
(packet,) = s.send_batch(c, [nucore.BatchItem(1, fact)])
assert r.receive(packet)["s1_v"] == 21.5
print(nucore.version())
]])
endif()
