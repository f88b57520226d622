/*
 * Builds image lists through getList and checks the exact lines traced as lists and images come
 * and go, what a list prints, and how many images are alive. Lists take their images from the
 * shared ImageRessources registry, so an image's life depends on all its holders, not on one list.
 * Counts are absolute, so a test that checks one must start with no image alive. Clearing the
 * output between steps limits the next check to what happened since.
 */
#include "resources/ImageListRessources.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include "resources/ImageRessources.hpp"
#include "support/RegistryTest.hpp"

namespace {

using ImageListRegistry = RegistryTest;

TEST_F(ImageListRegistry, CreationLineComesBeforeTheImagesInKeyOrder) {
    // The indices are out of order on purpose: a list that sorted them would trace 7, 11, 79 and
    // fail.
    boost::shared_ptr<ImageList> list = getList("car", {79, 7, 11});
    EXPECT_EQ(output.lines(), Lines({listCreated, created("car/image79.jpg"), created("car/image7.jpg"),
                                     created("car/image11.jpg")}));
    EXPECT_EQ(printed(*list), "car/image79.jpg | car/image7.jpg | car/image11.jpg | ");
    EXPECT_EQ(ImageRessources::instance().count(), 3);
}

TEST_F(ImageListRegistry, DestructionLineComesFirstThenImagesFirstToLast) {
    // With 5, 2, 9 the expected order differs both from a sorted one (2, 5, 9) and from last to
    // first (9, 2, 5).
    boost::shared_ptr<ImageList> list = getList("car", {5, 2, 9});
    output.clear();
    list.reset();
    EXPECT_EQ(output.lines(), Lines({listDestroyed, destroyed("car/image5.jpg"), destroyed("car/image2.jpg"),
                                     destroyed("car/image9.jpg")}));
}

TEST_F(ImageListRegistry, ListsShareTheImagesTheyHaveInCommon) {
    boost::shared_ptr<ImageList> first = getList("car", {2, 3, 5, 7, 11});
    output.clear();
    boost::shared_ptr<ImageList> second = getList("car", {2, 4, 5, 7, 11});
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(output.lines(), Lines({listCreated, created("car/image4.jpg")}));
    // Five images from the first list plus image 4: the shared 2, 5, 7 and 11 count once.
    EXPECT_EQ(ImageRessources::instance().count(), 6);

    output.clear();
    second.reset();
    EXPECT_EQ(output.lines(), Lines({listDestroyed, destroyed("car/image4.jpg")}))
        << "only the image no other list holds dies with the list";

    boost::shared_ptr<ImageList> subset = getList("car", {7, 2});
    output.clear();
    subset.reset();
    EXPECT_EQ(output.lines(), Lines({listDestroyed})) << "every image is held by the first list";
}

TEST_F(ImageListRegistry, SameKeyWhileAliveIsTheSameListAndSilent) {
    boost::shared_ptr<ImageList> first = getList("tree", {2, 3});
    output.clear();
    boost::shared_ptr<ImageList> second = getList("tree", {2, 3});
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(output.text(), "");
}

TEST_F(ImageListRegistry, ExpiredListIsRebuiltReusingTheImagesStillAlive) {
    boost::shared_ptr<ImageList> keeper = getList("car", {3});
    boost::shared_ptr<ImageList> list = getList("car", {2, 3, 5});
    // Images 2 and 5 die here, while keeper holds 3, so the rebuild traces two creations yet
    // prints three paths.
    list.reset();
    output.clear();

    list = getList("car", {2, 3, 5});
    EXPECT_EQ(output.lines(), Lines({listCreated, created("car/image2.jpg"), created("car/image5.jpg")}));
    EXPECT_EQ(printed(*list), "car/image2.jpg | car/image3.jpg | car/image5.jpg | ");
}

TEST_F(ImageListRegistry, EmptyIndexListMakesAnEmptyList) {
    {
        // The inner block ends the list's life before the trace is compared.
        boost::shared_ptr<ImageList> list = getList("car", {});
        ASSERT_TRUE(list);
        EXPECT_EQ(printed(*list), "");
        EXPECT_EQ(ImageRessources::instance().count(), 0);
    }
    EXPECT_EQ(output.lines(), Lines({listCreated, listDestroyed}));
}

TEST_F(ImageListRegistry, RepeatedIndexHoldsOneImageTwice) {
    {
        // The second 7 finds the image made for the first still alive, so one creation and one
        // destruction are traced for two places in the list.
        boost::shared_ptr<ImageList> list = getList("car", {7, 7});
        EXPECT_EQ(printed(*list), "car/image7.jpg | car/image7.jpg | ");
        EXPECT_EQ(ImageRessources::instance().count(), 1);
    }
    EXPECT_EQ(output.lines(),
              Lines({listCreated, created("car/image7.jpg"), listDestroyed, destroyed("car/image7.jpg")}));
}

TEST_F(ImageListRegistry, ImageOutlivesItsListWhileSomeoneElseHoldsIt) {
    boost::shared_ptr<Image> held = ImageRessources::instance().get(ImageKey("car", 11));
    output.clear();
    // The temporary handle is the list's only one, so the list is made and destroyed within this
    // statement.
    getList("car", {11, 12}).reset();
    EXPECT_EQ(output.lines(),
              Lines({listCreated, created("car/image12.jpg"), listDestroyed, destroyed("car/image12.jpg")}));
    // One holder left means that the dead list gave its handle back and that the registry's own
    // entry does not count as an owner.
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
