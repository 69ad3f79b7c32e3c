# Header-only host packages for the Windows build. The Debian packages install their headers
# in /usr/include next to glibc's, so the build links a private include root that holds only
# their folders, and writes small config packages for them: find_package(nlohmann_json) and
# find_package(Boost) then work as on the host, without any host library or header leaking in.
include(CMakePackageConfigHelpers)

set(_root ${CMAKE_BINARY_DIR}/host-include)
set(_packages ${CMAKE_BINARY_DIR}/host-packages)
file(MAKE_DIRECTORY ${_root})

# tarn_host_headers(<package> <folder> <version> <target>...)
function(tarn_host_headers package folder version)
  set(src ${TARN_HOST_INCLUDE_DIR}/${folder})
  if(NOT IS_DIRECTORY ${src})
    message(FATAL_ERROR "${package}: ${src} is missing; run scripts/setup")
  endif()
  file(CREATE_LINK ${src} ${_root}/${folder} SYMBOLIC)
  set(dir ${_packages}/${package})
  set(body "set(${package}_INCLUDE_DIRS \"${_root}\")\n")
  foreach(target ${ARGN})
    string(APPEND body "if(NOT TARGET ${target})\n"
                       "  add_library(${target} INTERFACE IMPORTED)\n"
                       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${_root}\")\n"
                       "endif()\n")
  endforeach()
  file(WRITE ${dir}/${package}Config.cmake "${body}")
  write_basic_package_version_file(${dir}/${package}ConfigVersion.cmake VERSION ${version}
                                   COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  set(${package}_DIR ${dir} CACHE PATH "${package} headers for the Windows build" FORCE)
endfunction()

file(STRINGS ${TARN_HOST_INCLUDE_DIR}/nlohmann/detail/abi_macros.hpp _json_version
     REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" _json_version
       "${_json_version}")
tarn_host_headers(nlohmann_json nlohmann ${_json_version} nlohmann_json::nlohmann_json)

file(STRINGS ${TARN_HOST_INCLUDE_DIR}/boost/version.hpp _boost_version REGEX "#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _boost_version "${_boost_version}")
math(EXPR _boost_major "${_boost_version} / 100000")
math(EXPR _boost_minor "${_boost_version} / 100 % 1000")
math(EXPR _boost_patch "${_boost_version} % 100")
tarn_host_headers(Boost boost ${_boost_major}.${_boost_minor}.${_boost_patch} Boost::headers Boost::boost)
