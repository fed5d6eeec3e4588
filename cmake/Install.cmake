# Installing the public API: the headers of api/include/quarochat, one library holding the API
# and every layer below it, a CMake package (find_package(QuaroChat) gives QuaroChat::QuaroChat,
# which brings its system dependencies), a pkg-config file (quarochat.pc) and the loopback chat
# service a host can try the library against (bin/loopback_chat_service).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(XQ_SHARED_API "Build and install the public API as a shared library (libquarochat.so)" OFF)

# The project's own static libraries under the public API, in link order.
set(xq_installed_parts quaro_chat_api tenvik_core tenvik_protocol tenvik_pb tenvik_foundation quaro_transport quaro_kvt
    llhttp)

# A shared library of the public API over every part: only namespace quarochat is exported
# (cmake/quarochat.map), the rest stays inside.
function(xq_shared_api_library target)
  add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quaro_chat_api>")
  target_link_options(${target} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/quarochat.map)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/quarochat.map)
endfunction()

if(XQ_SHARED_API)
  xq_shared_api_library(quarochat)
  set_target_properties(quarochat PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  add_custom_target(quarochat_package DEPENDS quarochat)
  install(TARGETS quarochat LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(XQ_LIBRARY_KIND SHARED)
  set(XQ_LIBRARY_FILE libquarochat.so)
  # A host links the shared library alone; its own dependencies come with it.
  set(xq_pc_libs_public OFF)
  set(xq_shared_api quarochat)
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
  # A host links the archive with every library it uses, so `pkg-config --libs` names them all
  # (`--static` would ask for their own private dependencies' archives, which need not be there).
  set(xq_pc_libs_public ON)
  if(BUILD_TESTING)
    # The shared form is built for the test of its exported symbols.
    xq_shared_api_library(quarochat_shared_check)
    set(xq_shared_api quarochat_shared_check)
  endif()
endif()

# The loopback chat service, built with the package and installed beside it, so a host can start
# it (`loopback_chat_service --help`).
add_dependencies(quarochat_package loopback_chat_service)
install(TARGETS loopback_chat_service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/api/include/quarochat DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuaroChatConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuaroChatConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuaroChat)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuaroChatConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuaroChatConfig.cmake ${PROJECT_BINARY_DIR}/QuaroChatConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuaroChat)
# The libraries under the package appear in quarochat.pc as linker flags only, never as required
# packages: pkg-config would put a required package's include folders (SQLCipher's sqlite3.h,
# GLib's, ...) on every host compile, though the public headers include none of them.
pkg_check_modules(XQ_PC_DEPS REQUIRED openssl libcurl zlib protobuf-lite libpng libjpeg libevent_core libevent_extra
                  libevent_pthreads libevent_openssl sqlcipher jansson libzip libnotify libavformat libavcodec
                  libswscale libavutil)
list(JOIN XQ_PC_DEPS_LDFLAGS " " xq_pc_deps)
# A package built with sanitizers needs their runtime in the host too: both forms carry the flag.
set(XQ_PC_SANITIZE "")
if(SANITIZE)
  set(XQ_PC_SANITIZE " -fsanitize=${SANITIZE}")
endif()
if(xq_pc_libs_public)
  set(XQ_PC_LIBS " ${xq_pc_deps} -pthread${XQ_PC_SANITIZE}")
  set(XQ_PC_LIBS_PRIVATE "")
else()
  set(XQ_PC_LIBS "${XQ_PC_SANITIZE}")
  set(XQ_PC_LIBS_PRIVATE "${xq_pc_deps} -pthread")
endif()
# The prefix is found from the file's own place, so the package may be installed anywhere.
file(RELATIVE_PATH XQ_PC_PREFIX_RELATIVE ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarochat.pc.in ${PROJECT_BINARY_DIR}/quarochat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarochat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
