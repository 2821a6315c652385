# Installation, the CMake package, pkg-config and the Debian packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS kx EXPORT kxTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(kx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kx)
install(EXPORT kxTargets NAMESPACE kx:: DESTINATION ${kx_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kxConfig.cmake INSTALL_DESTINATION ${kx_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kxConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kxConfig.cmake ${PROJECT_BINARY_DIR}/kxConfigVersion.cmake
  DESTINATION ${kx_cmake_dir} COMPONENT dev)

# kx.pc names its prefix relative to its own directory, so the file holds
# wherever the tree is installed (the staging prefix, /usr of the packages).
# An absolute libdir outside the prefix cannot move with it: name it as is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(KX_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kx.pc.in ${PROJECT_BINARY_DIR}/kx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# Debian packages: libkx1 (the library), libkx-dev (header, CMake package,
# pkg-config file, the unversioned link) and kxstress (the tool).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kx)
set(CPACK_PACKAGE_VENDOR "the kx developers")
set(CPACK_PACKAGE_CONTACT "kx developers <dev@kx.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "processor stress library for burn-in and faulty-core screening")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev kxstress)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON) # shlibs file and the ldconfig trigger
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkx1)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "processor stress library (shared library)
 kx keeps processor cores and the memory system busy for burn-in, overclock
 and thermal testing and for screening machines for faulty cores.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkx-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkx1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "processor stress library (development files)
 The C header, the CMake package kx::kx and the pkg-config file of kx.")
set(CPACK_DEBIAN_KXSTRESS_PACKAGE_NAME kxstress)
set(CPACK_DEBIAN_KXSTRESS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_KXSTRESS_PACKAGE_DEPENDS "libkx1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_KXSTRESS_DESCRIPTION "processor stress and faulty-core screening tool
 kxstress loads every CPU with the runs of the kx library and checks each
 core's vector units against known answers.")
include(CPack)
