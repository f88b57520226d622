# What `cmake --install` puts down, in two components that `cmake --install --component`
# installs apart (a plain `cmake --install` installs both):
#   Development  the cache's headers under include/registry/, the CMake package that gives
#                find_package(RessourceRegistry) the targets registry::core and
#                registry::concurrent, the pkg-config files, and the ThreadSanitizer
#                suppressions for userspace RCU;
#   Program      the demonstration program under bin/.
# Tests, the benchmark and every path of this build stay out, so that an install tree
# still works once copied or moved elsewhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The cache is a template: nothing in the package depends on the machine it was built on,
# so it all goes under share/, beside other architecture-independent packages.
set(registry_package_dir "${CMAKE_INSTALL_DATADIR}/cmake/${PROJECT_NAME}")
set(registry_pkgconfig_dir "${CMAKE_INSTALL_DATADIR}/pkgconfig")
set(registry_data_dir "${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}")

set_target_properties(core PROPERTIES EXPORT_NAME core)
install(TARGETS core EXPORT RessourceRegistryTargets
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS registry_demo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Program)

install(EXPORT RessourceRegistryTargets
    NAMESPACE registry::
    DESTINATION "${registry_package_dir}"
    COMPONENT Development)

# The thread-safe option needs userspace RCU: an export of its own, which the package loads
# only where a consumer's machine has the library.
if(TARGET concurrent)
    set_target_properties(concurrent PROPERTIES EXPORT_NAME concurrent)
    install(TARGETS concurrent EXPORT RessourceRegistryConcurrentTargets COMPONENT Development)
    install(EXPORT RessourceRegistryConcurrentTargets
        NAMESPACE registry::
        DESTINATION "${registry_package_dir}"
        COMPONENT Development)
endif()

# liburcu's own hand-offs between threads look like races to ThreadSanitizer; a consumer
# testing registry::concurrent under it needs these suppressions as much as we do.
install(FILES cmake/tsan-liburcu.supp DESTINATION "${registry_data_dir}" COMPONENT Development)

configure_package_config_file(cmake/RessourceRegistryConfig.cmake.in
    "${PROJECT_BINARY_DIR}/RessourceRegistryConfig.cmake"
    INSTALL_DESTINATION "${registry_package_dir}"
    PATH_VARS registry_data_dir)
# A consumer asking for N accepts any later N.y, and nothing of another major version: the
# cache's interface only grows within one, and a new major version renames or removes.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/RessourceRegistryConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion
    ARCH_INDEPENDENT)
install(FILES
    "${PROJECT_BINARY_DIR}/RessourceRegistryConfig.cmake"
    "${PROJECT_BINARY_DIR}/RessourceRegistryConfigVersion.cmake"
    cmake/RessourceRegistryConcurrentReason.cmake
    DESTINATION "${registry_package_dir}"
    COMPONENT Development)

# The pkg-config files find the headers from where they lie (${pcfiledir}), so that they
# too survive a move. A folder configured as an absolute path is taken as it is: such an
# install cannot move anyway.
if(IS_ABSOLUTE "${registry_pkgconfig_dir}")
    set(registry_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH registry_pc_to_prefix "/${registry_pkgconfig_dir}" "/")
    string(REGEX REPLACE "/$" "" registry_pc_to_prefix "${registry_pc_to_prefix}")
    set(registry_pc_prefix "\${pcfiledir}/${registry_pc_to_prefix}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(registry_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
    set(registry_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc IN ITEMS ressource-registry ressource-registry-concurrent)
    configure_file("cmake/${pc}.pc.in" "${PROJECT_BINARY_DIR}/${pc}.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/${pc}.pc"
        DESTINATION "${registry_pkgconfig_dir}"
        COMPONENT Development)
endforeach()
