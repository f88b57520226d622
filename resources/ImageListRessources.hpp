// ImageListRessources: the process-wide registry through which every ImageList is obtained.
// It builds a list from the image registry, so lists that name the same image share it;
// like that registry it never keeps a list alive.
#ifndef RESOURCES_IMAGELISTRESSOURCES_HPP
#define RESOURCES_IMAGELISTRESSOURCES_HPP

#include <boost/shared_ptr.hpp>

#include <registry/RessourceCache.hpp>
#include "resources/ImageList.hpp"
#include "resources/ImageListKey.hpp"

class ImageListRessources {
public:
    // The one registry, created by the first call and destroyed silently at exit, after
    // every registry created later (the order of first calls decides).
    static ImageListRessources& instance();

    boost::shared_ptr<ImageList> get(const ImageListKey& key);
    // The factory the cache calls on a miss: a new list whose images come, in the key's
    // order, from ImageRessources. If building it fails half-way, the part already built
    // is released before the exception leaves.
    boost::shared_ptr<ImageList> create(const ImageListKey& key);

    ImageListRessources(const ImageListRessources&) = delete;
    ImageListRessources& operator=(const ImageListRessources&) = delete;

private:
    ImageListRessources();
    ~ImageListRessources() = default;

    registry::RessourceCache<ImageListKey, ImageList> cache;
};

#endif  // RESOURCES_IMAGELISTRESSOURCES_HPP
