// registry/Version.hpp is configured from the project's version; CMake hands that same
// version to this test, so a header made from a stale template, or one left behind by
// another build on the include path, is caught here.
#include <registry/Version.hpp>

#include <gtest/gtest.h>

namespace {

// Users test the version with the preprocessor (#if REGISTRY_VERSION >= 20100), where a
// name it does not know silently counts as 0.
#if REGISTRY_VERSION == EXPECTED_VERSION_NUMBER
constexpr bool preprocessorSeesTheVersion = true;
#else
constexpr bool preprocessorSeesTheVersion = false;
#endif

TEST(Version, MacrosAreTheProjectVersion) {
    struct Part {
        const char* name;
        long header;
        long project;
    };
    const Part parts[] = {
        {"REGISTRY_VERSION_MAJOR", REGISTRY_VERSION_MAJOR, EXPECTED_VERSION_MAJOR},
        {"REGISTRY_VERSION_MINOR", REGISTRY_VERSION_MINOR, EXPECTED_VERSION_MINOR},
        {"REGISTRY_VERSION_PATCH", REGISTRY_VERSION_PATCH, EXPECTED_VERSION_PATCH},
        {"REGISTRY_VERSION", REGISTRY_VERSION, EXPECTED_VERSION_NUMBER},
    };
    for (const Part& part : parts) EXPECT_EQ(part.header, part.project) << part.name;
    EXPECT_STREQ(REGISTRY_VERSION_STRING, EXPECTED_VERSION_STRING);
    EXPECT_TRUE(preprocessorSeesTheVersion)
        << "#if on REGISTRY_VERSION does not see " << EXPECTED_VERSION_NUMBER;
}

}  // namespace
