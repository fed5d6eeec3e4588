# Installing the public API: the headers of api/include/quarochat, one library holding the API
# and every layer below it, a CMake package (find_package(QuaroChat) gives QuaroChat::QuaroChat,
# which brings its system dependencies) and a pkg-config file (quarochat.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(XQ_SHARED_API "Build and install the public API as a shared library (libquarochat.so)" OFF)

# The project's own static libraries under the public API, in link order.
set(xq_installed_parts quaro_chat_api tenvik_core tenvik_protocol tenvik_pb tenvik_foundation quaro_transport quaro_kvt
    llhttp)

if(XQ_SHARED_API)
  add_library(quarochat SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(quarochat PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quaro_chat_api>")
  set_target_properties(quarochat PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  add_custom_target(quarochat_package DEPENDS quarochat)
  install(TARGETS quarochat LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(XQ_LIBRARY_KIND SHARED)
  set(XQ_LIBRARY_FILE libquarochat.so)
else()
  # One archive of every part, so a host links a single library.
  set(xq_archive ${PROJECT_BINARY_DIR}/libquarochat.a)
  set(xq_mri "create ${xq_archive}\n")
  foreach(part ${xq_installed_parts})
    string(APPEND xq_mri "addlib $<TARGET_FILE:${part}>\n")
  endforeach()
  string(APPEND xq_mri "save\nend\n")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/quarochat.mri CONTENT "${xq_mri}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/quarochat_pack.sh
       CONTENT "rm -f '${xq_archive}'\nexec '${CMAKE_AR}' -M < '${PROJECT_BINARY_DIR}/quarochat.mri'\n")
  add_custom_command(OUTPUT ${xq_archive}
                     COMMAND sh ${PROJECT_BINARY_DIR}/quarochat_pack.sh
                     DEPENDS ${xq_installed_parts} ${PROJECT_BINARY_DIR}/quarochat.mri
                     COMMENT "Packing libquarochat.a")
  add_custom_target(quarochat_package DEPENDS ${xq_archive})
  install(FILES ${xq_archive} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(XQ_LIBRARY_KIND STATIC)
  set(XQ_LIBRARY_FILE libquarochat.a)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/api/include/quarochat DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuaroChatConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuaroChatConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuaroChat)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuaroChatConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuaroChatConfig.cmake ${PROJECT_BINARY_DIR}/QuaroChatConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuaroChat)
# The prefix is found from the file's own place, so the package may be installed anywhere.
file(RELATIVE_PATH XQ_PC_PREFIX_RELATIVE ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarochat.pc.in ${PROJECT_BINARY_DIR}/quarochat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarochat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
