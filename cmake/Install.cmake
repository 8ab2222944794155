# Installs the service, the host SDK's libraries (hostkit, the engine, the
# SQLite store, the widgets), the headers, the demo with its texts, a CMake
# package and pkg-config files; relocatable with --prefix. Each file belongs
# to one component, which the Debian packages follow:
#   library      the service's shared library
#   hostkit      hostkit's shared library
#   engine       the engine's shared library (Qt Core only)
#   sqlitestore  the SQLite store's shared library
#   widgets      the widgets library
#   quick        the Qt Quick library and its QML module "Consentry"
#   development  headers, .so links, CMake package, pkg-config files
#   demo         the demo host and its sample texts, and the administrator's command
include(CMakePackageConfigHelpers)

set(CONSENTRY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Consentry)

# The service's header and the host seam go flat under include/consentry/,
# as hosts include them; every other library's headers under
# include/consentry/<library>/.
install(TARGETS consentry EXPORT ConsentryTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/consentry COMPONENT development)
install(TARGETS hostkit_library hostkit EXPORT ConsentryHostkitTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hostkit NAMELINK_COMPONENT development
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS engine EXPORT ConsentryEngineTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT engine NAMELINK_COMPONENT development
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS sqlitestore EXPORT ConsentrySqlitestoreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sqlitestore NAMELINK_COMPONENT development
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TARGET widgets)
    install(TARGETS widgets EXPORT ConsentryWidgetsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT widgets NAMELINK_COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
endif()

if(TARGET quick)
    install(TARGETS quick EXPORT ConsentryQuickTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT quick NAMELINK_COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
    # The module where QML looks for it: its qmldir, its type description,
    # the plugin QML loads and the dialog's QML file (which QML loads from
    # the library's resources, and tools such as qmllint read here).
    install(TARGETS consentryquickplugin
        LIBRARY DESTINATION ${CONSENTRY_QML_DIR}/Consentry COMPONENT quick)
    install(FILES ${PROJECT_BINARY_DIR}/qml/Consentry/qmldir ${PROJECT_BINARY_DIR}/qml/Consentry/quick.qmltypes
        ${PROJECT_BINARY_DIR}/qml/Consentry/ConsentDialog.qml
        DESTINATION ${CONSENTRY_QML_DIR}/Consentry COMPONENT quick)
endif()

# One export set per component, so that find_package loads (and asks for
# the dependencies of) only the components a consumer names.
foreach(export_set ConsentryTargets ConsentryHostkitTargets ConsentryEngineTargets ConsentrySqlitestoreTargets
                   ConsentryWidgetsTargets ConsentryQuickTargets)
    if((export_set STREQUAL "ConsentryWidgetsTargets" AND NOT TARGET widgets) OR
       (export_set STREQUAL "ConsentryQuickTargets" AND NOT TARGET quick))
        continue()
    endif()
    install(EXPORT ${export_set}
        NAMESPACE Consentry::
        DESTINATION ${CONSENTRY_CMAKE_DIR}
        COMPONENT development)
endforeach()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ConsentryConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ConsentryConfig.cmake
    INSTALL_DESTINATION ${CONSENTRY_CMAKE_DIR}
    PATH_VARS CONSENTRY_QML_DIR CONSENTRY_TRANSLATIONS_DIR CONSENTRY_DEMO_MESSAGES_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ConsentryConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ConsentryConfig.cmake ${PROJECT_BINARY_DIR}/ConsentryConfigVersion.cmake
        ${PROJECT_SOURCE_DIR}/cmake/ConsentryHostLink.cmake
    DESTINATION ${CONSENTRY_CMAKE_DIR}
    COMPONENT development)

# The .pc files find the prefix from their own place, so the tree can move.
set(CONSENTRY_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${CONSENTRY_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
foreach(pc consentry consentry-hostkit consentry-engine consentry-sqlitestore consentry-widgets consentry-quick)
    if((pc STREQUAL "consentry-widgets" AND NOT TARGET widgets) OR (pc STREQUAL "consentry-quick" AND NOT TARGET quick))
        continue()
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CONSENTRY_PKGCONFIG_DIR} COMPONENT development)
endforeach()

# A program of the demo's package, with its man page (which the Debian
# packages install compressed: DebianPackages.cmake).
function(consentry_install_program target man_page)
    if(TARGET ${target})
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
        if(NOT CONSENTRY_DEBIAN_PACKAGES)
            install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
        endif()
    endif()
endfunction()
consentry_install_program(consentry-admin "${CONSENTRY_ADMIN_MAN_PAGE}")
consentry_install_program(consentry-settings "${CONSENTRY_SETTINGS_MAN_PAGE}")
consentry_install_program(consentry-command "${CONSENTRY_COMMAND_MAN_PAGE}")
consentry_install_program(consentry-witness "${CONSENTRY_WITNESS_MAN_PAGE}")
consentry_install_program(consentry-demo "${CONSENTRY_DEMO_MAN_PAGE}")
consentry_install_program(consentryd "${CONSENTRYD_MAN_PAGE}")
if(TARGET consentryd)
    # Its interface for the programs that call it, its start by the bus,
    # and its user unit.
    install(FILES ${PROJECT_SOURCE_DIR}/examples/consentryd/org.consentry.Consent1.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT demo)
    install(FILES ${PROJECT_BINARY_DIR}/examples/org.consentry.Consent1.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services COMPONENT demo)
    install(FILES ${PROJECT_BINARY_DIR}/examples/consentryd.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/user COMPONENT demo)
endif()
if(TARGET consentry-settings)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/consentry-settings/consentry-settings.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT demo)
endif()
# The managed files' schema, for the administrators who write them.
install(FILES ${PROJECT_SOURCE_DIR}/engine/rules/managed-policies.schema.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/consentry COMPONENT common)
if(TARGET consentry-demo)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/messages/ DESTINATION ${CONSENTRY_DEMO_MESSAGES_DIR} COMPONENT demo)
endif()
