# registry_warnings(<target>): the project's warning level on a target it compiles.
# REGISTRY_WARNINGS_AS_ERRORS makes any warning fail the build.
function(registry_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wall -Wextra -Wpedantic>
        $<$<CXX_COMPILER_ID:MSVC>:/W4>)
    if(REGISTRY_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE
            $<IF:$<CXX_COMPILER_ID:MSVC>,/WX,-Werror>)
    endif()
endfunction()
