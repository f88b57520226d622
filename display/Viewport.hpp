// Viewport: a numbered display slot that shows one image list and keeps it alive.
// It draws nothing; print() writes one line naming the images it shows.
#ifndef DISPLAY_VIEWPORT_HPP
#define DISPLAY_VIEWPORT_HPP

#include <boost/shared_ptr.hpp>

#include "resources/ImageList.hpp"

class Viewport {
public:
    // Starts with no list.
    explicit Viewport(int id);
    // Releases the list shown, which dies here if this viewport was its last holder.
    ~Viewport() = default;

    Viewport(const Viewport&) = delete;
    Viewport& operator=(const Viewport&) = delete;

    // Shows `list` instead of the current one. If this viewport was the last holder of
    // the old list, the old list is destroyed during the call, with its trace lines.
    void setImageList(const boost::shared_ptr<ImageList>& list);

    // Writes "Viewport : <id> | " then each path followed by " | ", and a line end, on
    // standard output.
    void print() const;

private:
    const int id;
    boost::shared_ptr<ImageList> imageList;
};

#endif  // DISPLAY_VIEWPORT_HPP
