# Debian binary packages, one per install component, built by CPack's DEB
# generator (scripts/package.sh configures with CONSENTRY_DEBIAN_PACKAGES=ON
# and the prefix /usr):
#   libconsentry1          library      the service library
#   libconsentry-hostkit1  hostkit      the in-process host library
#   libconsentry-engine1   engine       the policy engine, receipts, Qt client and console component
#   libconsentry-sqlitestore1 sqlitestore the SQLite store and its receipt ledger
#   libconsentry-widgets1  widgets      the consent dialog and its component
#   libconsentry-quick1    quick        the Qt Quick library and the QML module "Consentry"
#   libconsentry-dev       development  headers, .so links, CMake and pkg-config files
#   consentry-demo         demo         the demo host, its man page and sample texts

set(CONSENTRY_MAINTAINER "The Consentry developers <consentry@example.org>")
set(CONSENTRY_RELEASE_DATE "Tue, 22 Dec 2026 12:00:00 +0000")
set(CONSENTRY_DEBIAN_REVISION 1)
set(CONSENTRY_DEBIAN_VERSION "${PROJECT_VERSION}-${CONSENTRY_DEBIAN_REVISION}")

set(consentry_library_package libconsentry${PROJECT_VERSION_MAJOR})
set(consentry_hostkit_package libconsentry-hostkit${PROJECT_VERSION_MAJOR})
set(consentry_engine_package libconsentry-engine${PROJECT_VERSION_MAJOR})
set(consentry_sqlitestore_package libconsentry-sqlitestore${PROJECT_VERSION_MAJOR})
set(consentry_widgets_package libconsentry-widgets${PROJECT_VERSION_MAJOR})
set(consentry_quick_package libconsentry-quick${PROJECT_VERSION_MAJOR})
set(consentry_common_package consentry-common)
set(consentry_development_package libconsentry-dev)
set(consentry_demo_package consentry-demo)

# gzip -9n, as Debian wants changelogs and man pages: smallest, no timestamp.
function(consentry_gzip input output)
    execute_process(COMMAND gzip -9 -n -c ${input}
        OUTPUT_FILE ${output} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${input} failed")
    endif()
endfunction()

set(debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${debian_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${debian_dir}/changelog @ONLY)
consentry_gzip(${debian_dir}/changelog ${debian_dir}/changelog.Debian.gz)

# Every package carries its copyright and changelog in its own doc folder.
foreach(component library hostkit engine common sqlitestore widgets quick development demo)
    install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${consentry_${component}_package}
        COMPONENT ${component})
endforeach()

# The machine's managed-policies folder, empty, where the engine reads it.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/consentry/managed COMPONENT common)

if(TARGET consentry-demo)
    consentry_gzip(${CONSENTRY_DEMO_MAN_PAGE} ${debian_dir}/consentry-demo.1.gz)
    consentry_gzip(${CONSENTRY_ADMIN_MAN_PAGE} ${debian_dir}/consentry-admin.1.gz)
    install(FILES ${debian_dir}/consentry-admin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
    consentry_gzip(${CONSENTRY_COMMAND_MAN_PAGE} ${debian_dir}/consentry.1.gz)
    install(FILES ${debian_dir}/consentry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
    install(FILES ${debian_dir}/consentry-demo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
    consentry_gzip(${CONSENTRY_WITNESS_MAN_PAGE} ${debian_dir}/consentry-witness.1.gz)
    if(CONSENTRY_SETTINGS_MAN_PAGE)
        consentry_gzip(${CONSENTRY_SETTINGS_MAN_PAGE} ${debian_dir}/consentry-settings.1.gz)
        install(FILES ${debian_dir}/consentry-settings.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
    endif()
    install(FILES ${debian_dir}/consentry-witness.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
    consentry_gzip(${CONSENTRYD_MAN_PAGE} ${debian_dir}/consentryd.1.gz)
    install(FILES ${debian_dir}/consentryd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME consentry)
set(CPACK_PACKAGE_VENDOR "The Consentry developers")
set(CPACK_PACKAGE_CONTACT "${CONSENTRY_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis line; an
# empty project-wide summary keeps CPack from putting one in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library hostkit engine common sqlitestore widgets quick development demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CONSENTRY_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE consentry)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run-time dependencies come from dpkg-shlibdeps; the libraries get shlibs
# files that pin the exact version, since the host ABI moves with it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/hostkit
    ${PROJECT_BINARY_DIR}/engine ${PROJECT_BINARY_DIR}/sqlitestore ${PROJECT_BINARY_DIR}/widgets
    ${PROJECT_BINARY_DIR}/quick)

# The library packages activate dpkg's ldconfig trigger, which refreshes the
# loader cache once per run, and carry a symbols file: the exported set,
# which scripts/package.sh checks against the built library with
# dpkg-gensymbols -c4. (CPack also writes a postinst and postrm that call
# ldconfig for any package with libraries in /usr/lib; harmless.)
foreach(component library hostkit engine sqlitestore widgets quick)
    string(TOUPPER ${component} upper)
    set(package ${consentry_${component}_package})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${package}.symbols ${debian_dir}/${package}/symbols COPYONLY)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${debian_dir}/${package}/symbols)
endforeach()

set(exact_library "${consentry_library_package} (= ${CONSENTRY_DEBIAN_VERSION})")
set(exact_hostkit "${consentry_hostkit_package} (= ${CONSENTRY_DEBIAN_VERSION})")
set(exact_engine "${consentry_engine_package} (= ${CONSENTRY_DEBIAN_VERSION})")
set(exact_sqlitestore "${consentry_sqlitestore_package} (= ${CONSENTRY_DEBIAN_VERSION})")
set(exact_widgets "${consentry_widgets_package} (= ${CONSENTRY_DEBIAN_VERSION})")
set(exact_quick "${consentry_quick_package} (= ${CONSENTRY_DEBIAN_VERSION})")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${consentry_library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "consent-policy service for C++ host applications
Consentry is a small shared library that a host application loads as one
of its components. Other components ask it for the value of named
policies; while a policy is undecided, it asks the host's user-interface
component over the host's message bus and stores the answer in the host's
configuration store.
.
This package holds the service library. The host provides its
components; libconsentry-hostkit${PROJECT_VERSION_MAJOR} is a minimal in-process host.")

set(CPACK_DEBIAN_HOSTKIT_PACKAGE_NAME ${consentry_hostkit_package})
set(CPACK_DEBIAN_HOSTKIT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_HOSTKIT_PACKAGE_DEPENDS "${exact_library}")
set(CPACK_DEBIAN_HOSTKIT_DESCRIPTION "minimal in-process host for the Consentry service
hostkit provides the host components that the Consentry service calls: a
thread-safe in-memory configuration store, a logger writing to standard
error, a thread-pool message dispatcher and a request-and-reply proxy,
with installers that put a host's own components behind them.")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME ${consentry_engine_package})
set(CPACK_DEBIAN_ENGINE_PACKAGE_SECTION libs)
# What the engine reads that keeps its name from one library version to the
# next is in consentry-common, so that two of them can be installed.
set(CPACK_DEBIAN_ENGINE_PACKAGE_DEPENDS "${exact_library}, ${consentry_common_package} (>= ${CONSENTRY_DEBIAN_VERSION})")
set(CPACK_DEBIAN_ENGINE_DESCRIPTION "policy engine and Qt client for Consentry hosts, on Qt Core
The core of the Consentry host SDK, needing Qt Core alone: the policy
rules (an administrator's values, grants for this time, validity and
re-consent) over any decision store, consent receipts over any ledger,
the managed-policy reader, a Qt client that asks for a decision without
blocking and signals its outcome, and a user-interface component that asks
at a terminal.")

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME ${consentry_common_package})
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_DESCRIPTION "files of the Consentry engine that every version of it shares
What the Consentry engine reads beside its library: the SDK's translations,
the system journal's catalog of its receipts' entries, the managed-policies
schema for administrators, and the machine's managed-policies folder.")

set(CPACK_DEBIAN_SQLITESTORE_PACKAGE_NAME ${consentry_sqlitestore_package})
set(CPACK_DEBIAN_SQLITESTORE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SQLITESTORE_PACKAGE_DEPENDS "${exact_library}, ${exact_engine}")
set(CPACK_DEBIAN_SQLITESTORE_DESCRIPTION "durable SQLite configuration store for Consentry hosts
A configuration store for hosts of the Consentry service that keeps every
value byte for byte in one SQLite database, durable across crashes and
shared safely by threads and processes, with a receipt of every consent
answer beside the decisions. It works behind any host's components.")

set(CPACK_DEBIAN_WIDGETS_PACKAGE_NAME ${consentry_widgets_package})
set(CPACK_DEBIAN_WIDGETS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_WIDGETS_PACKAGE_DEPENDS "${exact_library}, ${exact_engine}")
set(CPACK_DEBIAN_WIDGETS_DESCRIPTION "consent dialog for Consentry hosts on Qt Widgets
The Qt Widgets part of the Consentry host SDK: a consent dialog, and the
user-interface component that shows consent requests in it and records a
receipt of every answer.")

set(CPACK_DEBIAN_QUICK_PACKAGE_NAME ${consentry_quick_package})
set(CPACK_DEBIAN_QUICK_PACKAGE_SECTION libs)
# The dialog is made of Qt Quick's controls, layouts and windows.
set(CPACK_DEBIAN_QUICK_PACKAGE_DEPENDS "${exact_library}, ${exact_engine}, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml-workerscript")
set(CPACK_DEBIAN_QUICK_DESCRIPTION "QML module and consent dialog for Consentry hosts on Qt Quick
The Qt Quick part of the Consentry host SDK, the QML module Consentry: a
policy as a QML type with its value, source and pending state, models of
the decisions and of the consent receipts, and a consent dialog that shows
the host's consent requests and records a receipt of every answer.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${consentry_development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${exact_library}, ${exact_hostkit}, ${exact_engine}, ${exact_sqlitestore}, ${exact_widgets}, ${exact_quick}, libboost-dev (>= 1.74), libboost-thread-dev (>= 1.74), qt6-base-dev (>= 6.2), qt6-declarative-dev (>= 6.2)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "consent-policy service for C++ host applications - development files
The headers of the Consentry service, of the host components it calls and
of the host SDK's libraries, the .so links, a CMake package
(find_package(Consentry COMPONENTS hostkit engine sqlitestore widgets quick))
and pkg-config files (consentry, consentry-hostkit, consentry-engine,
consentry-sqlitestore, consentry-widgets, consentry-quick) for building
hosts against them.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ${consentry_demo_package})
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "${exact_library}, ${exact_hostkit}, ${exact_engine}, ${exact_sqlitestore}, ${exact_widgets}")
# The dialog needs a Qt platform plugin to reach a display; without one the
# demo asks at the terminal.
set(CPACK_DEBIAN_DEMO_PACKAGE_RECOMMENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_DEMO_DESCRIPTION "demo host for the Consentry consent-policy service
consentry-demo loads the Consentry service as a real host does, keeps the
decisions and a receipt of every answer in an SQLite database, and asks for
consent in a dialog on a desktop or at the terminal. It ships sample
consent texts in English and German; consentry, the person's one place for
every application's decisions (list, withdraw, reset, history); and
consentry-admin, which checks a managed-policies folder and reports what is
in force.")

include(CPack)
