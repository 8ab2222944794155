# Installs the library, hostkit, the headers, the demo with its texts, a
# CMake package and pkg-config files; relocatable with --prefix.
include(CMakePackageConfigHelpers)

set(CONSENTRY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Consentry)

install(TARGETS consentry hostkit hostkit_for_hosts EXPORT ConsentryTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB consentry_host_headers ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES
        ${PROJECT_SOURCE_DIR}/include/Consentry.h
        ${PROJECT_SOURCE_DIR}/include/ConsentryExport.h
        ${consentry_host_headers}
        ${PROJECT_SOURCE_DIR}/hostkit/HostKit.h
        ${PROJECT_SOURCE_DIR}/hostkit/InMemoryConfigurationManager.h
        ${PROJECT_SOURCE_DIR}/hostkit/RequestReplyProxy.h
        ${PROJECT_SOURCE_DIR}/hostkit/StderrLogger.h
        ${PROJECT_SOURCE_DIR}/hostkit/ThreadPoolDispatcher.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/consentry)

install(EXPORT ConsentryTargets
    NAMESPACE Consentry::
    DESTINATION ${CONSENTRY_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ConsentryConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ConsentryConfig.cmake
    INSTALL_DESTINATION ${CONSENTRY_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ConsentryConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ConsentryConfig.cmake ${PROJECT_BINARY_DIR}/ConsentryConfigVersion.cmake
        ${PROJECT_SOURCE_DIR}/cmake/ConsentryHostLink.cmake
    DESTINATION ${CONSENTRY_CMAKE_DIR})

# The .pc files find the prefix from their own place, so the tree can move.
set(CONSENTRY_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${CONSENTRY_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
foreach(pc consentry consentry-hostkit)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CONSENTRY_PKGCONFIG_DIR})
endforeach()

if(TARGET consentry-demo)
    install(TARGETS consentry-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/messages/ DESTINATION ${CONSENTRY_DEMO_MESSAGES_DIR})
endif()
