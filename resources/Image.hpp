// Image: one picture, named by the path derived from its family and index.
// It announces its creation and destruction on standard output; it loads no pixels.
//
// Obtain images through ImageRessources so that they are shared; an Image made by hand
// is a private object the registry knows nothing of.
#ifndef RESOURCES_IMAGE_HPP
#define RESOURCES_IMAGE_HPP

#include <iosfwd>
#include <string>

class Image {
public:
    // Builds the path "<name>/image<index>.jpg", then writes the creation line.
    Image(const std::string& name, int index);
    // Writes the destruction line.
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Writes the path alone: no separator, no line end.
    std::ostream& print(std::ostream& out) const;

private:
    const std::string path;
};

#endif  // RESOURCES_IMAGE_HPP
