// ImageRessources: the process-wide registry through which every Image is obtained.
// A live image is handed out again to whoever asks for its key; the registry never keeps
// one alive, so an image nobody holds is destroyed at once and re-created on demand.
#ifndef RESOURCES_IMAGERESSOURCES_HPP
#define RESOURCES_IMAGERESSOURCES_HPP

#include <boost/shared_ptr.hpp>

#include <registry/RessourceCache.hpp>
#include "resources/Image.hpp"
#include "resources/ImageKey.hpp"

class ImageRessources {
public:
    // The one registry, created by the first call and destroyed silently at exit, after
    // every registry created later (the order of first calls decides).
    static ImageRessources& instance();

    boost::shared_ptr<Image> get(const ImageKey& key);
    // The number of images alive now.
    int count() const;
    // The factory the cache calls on a miss: a new Image in a handle of its own.
    boost::shared_ptr<Image> create(const ImageKey& key);

    ImageRessources(const ImageRessources&) = delete;
    ImageRessources& operator=(const ImageRessources&) = delete;

private:
    ImageRessources();
    ~ImageRessources() = default;

    registry::RessourceCache<ImageKey, Image> cache;
};

#endif  // RESOURCES_IMAGERESSOURCES_HPP
