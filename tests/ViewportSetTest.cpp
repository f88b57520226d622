/*
 * Checks what a set of three viewports prints and when the image lists they show are destroyed.
 * The tests that fill viewports do so with handles from getList, then clear the captured output so
 * that only the step under test is compared. Destruction lines stand in for lifetimes: whether
 * they appear, and in what order, tells which viewport was the last holder.
 */
#include "display/ViewportSet.hpp"

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include "resources/ImageListRessources.hpp"
#include "support/RegistryTest.hpp"

namespace {

using Viewports = RegistryTest;

const char* const frame = "************************************";

TEST_F(Viewports, FreshSetListsThreeEmptyViewportsInAFrame) {
    ViewportSet set;
    EXPECT_EQ(output.text(), "") << "making viewports writes nothing";
    set.print();
    EXPECT_EQ(output.text(), std::string("\n") + frame +
                                 "\nViewport : 0 | \nViewport : 1 | \nViewport : 2 | \n" + frame + "\n");
}

// The numbers 79, 7, 11 are out of order on purpose: a line that sorted them would not match.
TEST_F(Viewports, LineShowsEachPathFollowedByTheSeparator) {
    ViewportSet set;
    set.at(2).setImageList(getList("car", {79, 7, 11}));
    output.clear();
    set.at(2).print();
    EXPECT_EQ(output.text(), "Viewport : 2 | car/image79.jpg | car/image7.jpg | car/image11.jpg | \n");
}

TEST_F(Viewports, SharedListDiesOnlyWithItsLastHolder) {
    ViewportSet set;
    set.at(0).setImageList(getList("car", {2, 3}));
    // Equal arguments must yield the one shared list; with two separate lists, the reassignment of
    // viewport 1 below would already report a death.
    set.at(1).setImageList(getList("car", {2, 3}));
    set.at(2).setImageList(getList("tree", {1}));
    output.clear();

    set.at(1).setImageList(getList("tree", {1}));
    EXPECT_EQ(output.text(), "") << "viewport 0 still holds the car list";

    set.at(0).setImageList(getList("tree", {1}));
    EXPECT_EQ(output.lines(),
              Lines({listDestroyed, destroyed("car/image2.jpg"), destroyed("car/image3.jpg")}));
}

TEST_F(Viewports, ReassigningTheListShownChangesNothing) {
    ViewportSet set;
    set.at(1).setImageList(getList("car", {4}));
    output.clear();
    set.at(1).setImageList(getList("car", {4}));
    EXPECT_EQ(output.text(), "");

    // Even through a reference to the very handle the viewport holds.
    boost::shared_ptr<ImageList> only = getList("car", {4});
    set.at(1).setImageList(only);
    // With the local handle gone, the viewport's own share is all that keeps the list alive for
    // the print.
    only.reset();
    set.at(1).print();
    EXPECT_EQ(output.lines(), Lines({"Viewport : 1 | car/image4.jpg | "}));
}

TEST_F(Viewports, DestroyingTheSetReleasesListsInViewportOrder) {
    // Held by pointer so that the set can end mid-test, with the output read afterwards.
    auto set = std::make_unique<ViewportSet>();
    set->at(0).setImageList(getList("car", {1}));
    set->at(1).setImageList(getList("tree", {1}));
    set->at(2).setImageList(getList("car", {1}));
    output.clear();

    set.reset();
    // Viewport 0 shares its list with viewport 2, so the first death is viewport 1's.
    EXPECT_EQ(output.lines(), Lines({listDestroyed, destroyed("tree/image1.jpg"), listDestroyed,
                                     destroyed("car/image1.jpg")}));
}

TEST_F(Viewports, DestroyingTheSetDeletesViewportZeroFirst) {
    auto set = std::make_unique<ViewportSet>();
    // Filled from 2 down to 0, each with its own list, so the order a, b, c can only come from
    // viewport numbers, not from the order of assignment.
    set->at(2).setImageList(getList("c", {3}));
    set->at(1).setImageList(getList("b", {2}));
    set->at(0).setImageList(getList("a", {1}));
    output.clear();

    set.reset();
    EXPECT_EQ(output.lines(), Lines({listDestroyed, destroyed("a/image1.jpg"), listDestroyed,
                                     destroyed("b/image2.jpg"), listDestroyed, destroyed("c/image3.jpg")}));
}

}  // namespace
