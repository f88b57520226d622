#include "resources/ImageRessources.hpp"

#include <boost/bind/bind.hpp>

ImageRessources& ImageRessources::instance() {
    // A function-local static registers its destructor at exit when first constructed,
    // which gives the reverse order of creation among the registries.
    static ImageRessources registry;
    return registry;
}

ImageRessources::ImageRessources()
    : cache(boost::bind(&ImageRessources::create, this, boost::placeholders::_1)) {}

boost::shared_ptr<Image> ImageRessources::get(const ImageKey& key) {
    return cache.get(key);
}

int ImageRessources::count() const {
    return cache.count();
}

boost::shared_ptr<Image> ImageRessources::create(const ImageKey& key) {
    // A separate control block, not make_shared: an expired cache entry then keeps only
    // the small control block alive, never the image's own storage. If allocating the
    // control block fails, the handle's constructor deletes the image.
    return boost::shared_ptr<Image>(new Image(key.get<0>(), key.get<1>()));
}
