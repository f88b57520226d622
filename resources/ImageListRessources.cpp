#include "resources/ImageListRessources.hpp"

#include <boost/bind/bind.hpp>

#include "resources/ImageKey.hpp"
#include "resources/ImageRessources.hpp"

ImageListRessources& ImageListRessources::instance() {
    // See ImageRessources::instance: construction on first call fixes the exit order.
    static ImageListRessources registry;
    return registry;
}

ImageListRessources::ImageListRessources()
    : cache(boost::bind(&ImageListRessources::create, this, boost::placeholders::_1)) {}

boost::shared_ptr<ImageList> ImageListRessources::get(const ImageListKey& key) {
    return cache.get(key);
}

boost::shared_ptr<ImageList> ImageListRessources::create(const ImageListKey& key) {
    // The list exists, and says so, before its first image is asked for. From here on
    // `list` owns it, so an exception below releases it and the images gathered so far.
    boost::shared_ptr<ImageList> list(new ImageList);
    ImageRessources& images = ImageRessources::instance();
    for (const int index : key.get<1>()) list->add(images.get(ImageKey(key.get<0>(), index)));
    return list;
}
