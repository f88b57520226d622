// ImageList: an ordered sequence of shared images, such as the images 2, 3, 5 of "car".
// It holds its images alive; it does not find them. ImageListRessources builds lists.
//
// The same image may appear more than once. Creation and destruction are announced on
// standard output, and a dying list releases its images first to last, so the images it
// alone held are destroyed in list order right after its own destruction line.
#ifndef RESOURCES_IMAGELIST_HPP
#define RESOURCES_IMAGELIST_HPP

#include <iosfwd>
#include <list>

#include <boost/shared_ptr.hpp>

#include "resources/Image.hpp"

class ImageList {
public:
    // Starts empty and writes the creation line.
    ImageList();
    // Writes the destruction line, then releases the images first to last.
    ~ImageList();

    ImageList(const ImageList&) = delete;
    ImageList& operator=(const ImageList&) = delete;

    void add(boost::shared_ptr<Image> image);

    // Writes each image's path followed by " | "; nothing for an empty list, no line end.
    std::ostream& print(std::ostream& out) const;

private:
    std::list<boost::shared_ptr<Image>> images;
};

#endif  // RESOURCES_IMAGELIST_HPP
