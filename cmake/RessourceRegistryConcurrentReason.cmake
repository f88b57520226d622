# Why registry::concurrent cannot be had, in the words of the installed package and of this
# source tree added to another project alike: what the option needs, how it is found, and
# where Debian has it. Installed beside the package's configuration file, which includes it.
#
# _registry_concurrent_reason(<variable> <userspace RCU target>) sets <variable> to the
# reason, or to "" where the target (liburcu-bp and liburcu-cds, from pkg-config) exists and
# find_package(Threads) succeeded; it reads the caller's PKG_CONFIG_FOUND and Threads_FOUND.
# _registry_concurrent_reason(<variable> BUILT_WITHOUT_RCU) gives the reason of an install
# from a build that had no userspace RCU.
function(_registry_concurrent_reason variable rcu)
    set(libraries "liburcu-bp and liburcu-cds")
    set(debian "(Debian: apt-get install liburcu-dev pkg-config)")
    if(rcu STREQUAL "BUILT_WITHOUT_RCU")
        string(CONCAT reason
            "this install of RessourceRegistry was built where userspace RCU was missing, so it has no "
            "registry::concurrent: build and install it again where ${libraries} are "
            "found through pkg-config ${debian}")
    elseif(NOT TARGET "${rcu}")
        if(PKG_CONFIG_FOUND)
            set(how "which pkg-config does not find")
        else()
            set(how "and pkg-config itself is missing")
        endif()
        string(CONCAT reason
            "registry::concurrent needs userspace RCU (${libraries}, found through "
            "pkg-config), ${how} ${debian}")
    elseif(NOT Threads_FOUND)
        set(reason "registry::concurrent needs the thread library, which find_package(Threads) did not find")
    else()
        set(reason "")
    endif()
    set(${variable} "${reason}" PARENT_SCOPE)
endfunction()
