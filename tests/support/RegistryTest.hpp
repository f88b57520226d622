// RegistryTest: a fixture for tests of the process-wide registries. It captures std::cout
// and checks that every test leaves no image alive, so a leaked handle fails the test that
// leaked it rather than a later one.
#ifndef TESTS_SUPPORT_REGISTRYTEST_HPP
#define TESTS_SUPPORT_REGISTRYTEST_HPP

#include <list>
#include <sstream>
#include <string>

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include "resources/ImageListRessources.hpp"
#include "resources/ImageRessources.hpp"
#include "support/CoutCapture.hpp"

class RegistryTest : public ::testing::Test {
public:
    static boost::shared_ptr<ImageList> getList(const std::string& name, const std::list<int>& indices) {
        return ImageListRessources::instance().get(ImageListKey(name, indices));
    }

    static std::string created(const std::string& path) { return "     Auto : Creation Image : " + path; }
    static std::string destroyed(const std::string& path) {
        return "     Auto : Destruction Image : " + path;
    }
    // What a resource's print() writes.
    template <class Resource>
    static std::string printed(const Resource& resource) {
        std::ostringstream out;
        resource.print(out);
        return out.str();
    }

    static constexpr const char* listCreated = "     Auto : Creation ImageList";
    static constexpr const char* listDestroyed = "     Auto : Destruction ImageList";

protected:
    void SetUp() override {
        ASSERT_EQ(ImageRessources::instance().count(), 0) << "an earlier test leaked an image";
    }
    void TearDown() override {
        EXPECT_FALSE(output.overflowed());
        EXPECT_EQ(ImageRessources::instance().count(), 0) << "this test leaked an image";
    }

    CoutCapture output;
};

#endif  // TESTS_SUPPORT_REGISTRYTEST_HPP
