# What `cmake --install` puts down: the cache's headers under include/, the demonstration
# program under bin/, and a CMake package that gives find_package(RessourceRegistry) the
# target registry::core. Tests, the benchmark and every path of this build stay out, so
# that an install tree still works once copied or moved elsewhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The cache is a template: nothing in the package depends on the machine it was built on.
set(registry_package_dir "${CMAKE_INSTALL_DATADIR}/cmake/${PROJECT_NAME}")

set_target_properties(core PROPERTIES EXPORT_NAME core)
install(TARGETS core EXPORT RessourceRegistryTargets
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS registry_demo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(EXPORT RessourceRegistryTargets
    NAMESPACE registry::
    DESTINATION "${registry_package_dir}")

# The thread-safe option needs userspace RCU: an export of its own, which the package loads
# only where a consumer's machine has the library.
if(TARGET concurrent)
    set_target_properties(concurrent PROPERTIES EXPORT_NAME concurrent)
    install(TARGETS concurrent EXPORT RessourceRegistryConcurrentTargets)
    install(EXPORT RessourceRegistryConcurrentTargets
        NAMESPACE registry::
        DESTINATION "${registry_package_dir}")
endif()
configure_package_config_file(cmake/RessourceRegistryConfig.cmake.in
    "${PROJECT_BINARY_DIR}/RessourceRegistryConfig.cmake"
    INSTALL_DESTINATION "${registry_package_dir}")
# 1.x consumers accept any later 1.y: the cache's interface only grows within a major version.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/RessourceRegistryConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion
    ARCH_INDEPENDENT)
install(FILES
    "${PROJECT_BINARY_DIR}/RessourceRegistryConfig.cmake"
    "${PROJECT_BINARY_DIR}/RessourceRegistryConfigVersion.cmake"
    DESTINATION "${registry_package_dir}")
