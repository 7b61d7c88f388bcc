# The library as other programs use it: a shared libsorvan built from the same objects as the
# static libraries, and the install rules for headers, libraries, pkg-config and CMake packages.
if(NOT TARGET sorvan OR NOT TARGET tarn)
  return()
endif()

include(CMakePackageConfigHelpers)

add_library(sorvan-shared SHARED $<TARGET_OBJECTS:tarn> $<TARGET_OBJECTS:sorvan>)
target_include_directories(sorvan-shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(sorvan-shared PRIVATE Threads::Threads ${CMAKE_DL_LIBS} PkgConfig::OPENBLAS)
# The version script keeps the prefixed names only: the headers' visibility marks decide which
# of those are public, and the script also hides the standard-library templates the objects
# instantiate.
set(SORVAN_SYMBOL_MAP ${CMAKE_CURRENT_LIST_DIR}/sorvan.map)
target_link_options(sorvan-shared PRIVATE -Wl,--version-script=${SORVAN_SYMBOL_MAP})
if(SORVAN_SANITIZE STREQUAL "")
  target_link_options(sorvan-shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(sorvan-shared PROPERTIES
  OUTPUT_NAME sorvan
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME sorvan
  LINK_DEPENDS ${SORVAN_SYMBOL_MAP})

# Static libraries for callers who link everything into their program.
set_target_properties(sorvan PROPERTIES EXPORT_NAME sorvan_static)
set_target_properties(tarn PROPERTIES EXPORT_NAME tarn_static)

set(SORVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorvan)
install(TARGETS sorvan-shared sorvan tarn EXPORT sorvan-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/sorvan.h
  ${PROJECT_SOURCE_DIR}/include/tarn.h
  ${PROJECT_SOURCE_DIR}/include/tarn-alloc.h
  ${PROJECT_SOURCE_DIR}/include/tarn-backend.h
  ${PROJECT_SOURCE_DIR}/include/tarn-cpu.h
  ${PROJECT_SOURCE_DIR}/include/tarn-blas.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT sorvan-targets NAMESPACE sorvan:: DESTINATION ${SORVAN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sorvan-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sorvan-config.cmake INSTALL_DESTINATION ${SORVAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sorvan-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sorvan-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/sorvan-config-version.cmake
  DESTINATION ${SORVAN_CMAKE_DIR})

# pkg-config file whose paths are relative to its own folder, so an installed tree can move.
file(RELATIVE_PATH SORVAN_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" SORVAN_PC_PREFIX "${SORVAN_PC_PREFIX}")
file(RELATIVE_PATH SORVAN_PC_LIBDIR /root /root/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH SORVAN_PC_INCLUDEDIR /root /root/${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/sorvan.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sorvan.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sorvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
