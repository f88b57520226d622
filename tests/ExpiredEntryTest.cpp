// What an expired entry keeps. The registries make each resource in a block of its own,
// apart from its handle's control block: when the last handle goes, the resource's own
// storage goes back to the heap, although the entry's weak reference keeps the control
// block for as long as the registry lives. Made together in one block, the dead object's
// storage would stay with every expired entry.
#include <cstddef>
#include <functional>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include "resources/Image.hpp"
#include "resources/ImageKey.hpp"
#include "resources/ImageList.hpp"
#include "resources/ImageRessources.hpp"
#include "support/FailingNew.hpp"
#include "support/RegistryTest.hpp"

namespace {

struct ResourceCase {
    const char* kind;
    std::function<boost::shared_ptr<void>()> get;
    std::size_t objectSize;
};

using ExpiredEntry = RegistryTest;

TEST_F(ExpiredEntry, KeepsNoneOfTheDeadResourcesOwnStorage) {
    // A path short enough for the string's inline storage, and a list of no images: the
    // object itself is then all the heap that the resource's death can give back.
    const ResourceCase cases[] = {
        {"image", [] { return boost::shared_ptr<void>(ImageRessources::instance().get(ImageKey("car", 1))); },
         sizeof(Image)},
        {"image list", [] { return boost::shared_ptr<void>(getList("car", {})); }, sizeof(ImageList)},
    };
    for (const ResourceCase& c : cases) {
        SCOPED_TRACE(c.kind);
        boost::shared_ptr<void> resource = c.get();
        ASSERT_TRUE(resource);
        const std::size_t whileAlive = failing_new::liveBytes();
        resource.reset();
        const std::size_t freed = whileAlive - failing_new::liveBytes();
        EXPECT_GE(freed, c.objectSize) << "the last release must free the object, not only destroy it";
    }
}

}  // namespace
