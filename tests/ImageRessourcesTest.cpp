/*
 * Checks the image registry's life cycle through handles: a live key yields the same image, the
 * last release destroys it, and a later get makes it anew. The evidence is the captured trace, the
 * registry's count and the handles' addresses. The registry is a single shared instance, so the
 * absolute counts need a start with no image alive.
 */
#include "resources/ImageRessources.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include "support/RegistryTest.hpp"

namespace {

using ImageRegistry = RegistryTest;

TEST_F(ImageRegistry, SharesALiveImageAndTracesItsLifeAsItHappens) {
    ImageRessources& images = ImageRessources::instance();
    boost::shared_ptr<Image> first = images.get(ImageKey("car", 2));
    boost::shared_ptr<Image> second = images.get(ImageKey("car", 2));
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(images.count(), 1);
    EXPECT_EQ(output.lines(), Lines({created("car/image2.jpg")}));

    output.clear();
    first.reset();
    EXPECT_EQ(output.text(), "") << "another holder remains";
    second.reset();
    EXPECT_EQ(output.lines(), Lines({destroyed("car/image2.jpg")}))
        << "the last release destroys the image on the spot";
    EXPECT_EQ(images.count(), 0);

    output.clear();
    // A new image may land at the old one's address, so the creation line, not a pointer
    // comparison, proves that it was made anew.
    boost::shared_ptr<Image> reborn = images.get(ImageKey("car", 2));
    EXPECT_EQ(output.lines(), Lines({created("car/image2.jpg")}));
    EXPECT_EQ(images.count(), 1);
}

TEST_F(ImageRegistry, CountFollowsLiveImagesAcrossFamilies) {
    ImageRessources& images = ImageRessources::instance();
    boost::shared_ptr<Image> car = images.get(ImageKey("car", 2));
    // It shares its index with one image and the next shares its name with that same one, so both
    // parts of the key must count.
    boost::shared_ptr<Image> tree = images.get(ImageKey("tree", 2));
    boost::shared_ptr<Image> car3 = images.get(ImageKey("car", 3));
    EXPECT_NE(car.get(), tree.get());
    EXPECT_EQ(images.count(), 3);
    tree.reset();
    EXPECT_EQ(images.count(), 2);
}

struct PathCase {
    const char* name;
    int index;
    const char* path;
};

TEST_F(ImageRegistry, PathIsNameImageIndexJpg) {
    // The odd rows pin down that names pass through unchanged, even empty or with a slash or
    // space, and that negative indices keep their sign down to INT_MIN.
    const PathCase cases[] = {
        {"car", 2, "car/image2.jpg"},   {"spaceship", 11, "spaceship/image11.jpg"},
        {"car", 79, "car/image79.jpg"}, {"car", 0, "car/image0.jpg"},
        {"car", -3, "car/image-3.jpg"}, {"car", INT_MIN, "car/image-2147483648.jpg"},
        {"", 5, "/image5.jpg"},         {"a b/c", 1, "a b/c/image1.jpg"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        output.clear();
        {
            // The handle must die inside this block, or the destruction line would be missing from
            // the check below.
            boost::shared_ptr<Image> image = ImageRessources::instance().get(ImageKey(c.name, c.index));
            EXPECT_EQ(printed(*image), c.path) << "print writes the path and nothing else";
        }
        EXPECT_EQ(output.lines(), Lines({created(c.path), destroyed(c.path)}));
    }
}

TEST_F(ImageRegistry, CreateAlwaysMakesAFreshImageTheCacheDoesNotKnow) {
    ImageRessources& images = ImageRessources::instance();
    boost::shared_ptr<Image> cached = images.get(ImageKey("car", 5));
    boost::shared_ptr<Image> made = images.create(ImageKey("car", 5));
    EXPECT_NE(cached.get(), made.get());
    // The caller is the sole owner, so two images for one key are alive here while the count stays
    // at 1.
    EXPECT_EQ(made.use_count(), 1);
    EXPECT_EQ(images.count(), 1) << "create does not record what it makes";
}

}  // namespace
